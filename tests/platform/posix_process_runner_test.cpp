#include "platform/linux/posix_process_runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qx::platform {
namespace {

using namespace std::chrono_literals;

ProcessRequest shell(std::string script) {
  return {"sh", {"-c", std::move(script)}};
}

TEST(PosixProcessRunner, PassesArgumentsWithoutAShell) {
  PosixProcessRunner runner;
  auto result = runner.run({"printf", {"%s|", "a b", "$HOME", "`id`", "'; rm -rf x", ""}});
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_TRUE(result->succeeded());
  EXPECT_EQ(result->out, "a b|$HOME|`id`|'; rm -rf x||");
}

TEST(PosixProcessRunner, ReportsExitCodesAndSignals) {
  PosixProcessRunner runner;
  auto exited = runner.run(shell("echo oops >&2; exit 7"));
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exited->end, ProcessEnd::Exited);
  EXPECT_EQ(exited->exit_code, 7);
  EXPECT_EQ(exited->err, "oops\n");
  EXPECT_FALSE(exited->succeeded());

  auto killed = runner.run(shell("kill -TERM $$"));
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->end, ProcessEnd::Killed);
  EXPECT_EQ(killed->signal, SIGTERM);
}

TEST(PosixProcessRunner, FeedsInputWhileReadingOutput) {
  // Far more than a pipe holds in both directions: feeding everything before reading
  // would deadlock against a child that echoes as it reads.
  std::string input(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<char>('a' + i % 26);
  PosixProcessRunner runner;
  ProcessRequest request{"cat", {}};
  request.input = input;
  auto result = runner.run(request);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->succeeded());
  EXPECT_TRUE(result->out == input);

  // Without input the child's standard input is closed at once, so cat ends.
  auto empty = runner.run({"cat", {}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->succeeded());
  EXPECT_EQ(empty->out, "");
}

TEST(PosixProcessRunner, ChildWritingMuchToBothStreamsDoesNotStall) {
  PosixProcessRunner runner;
  // stderr is filled first: a runner that read stdout to its end before looking at stderr
  // would wait forever on a child blocked writing stderr.
  auto result =
      runner.run(shell("head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; "
                       "head -c 1000000 /dev/zero >&2"));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->succeeded());
  EXPECT_EQ(result->out.size(), 2000000u);
  EXPECT_EQ(result->err.size(), 4000000u);
}

TEST(PosixProcessRunner, ChildStoppingToReadItsInputEndsNormally) {
  PosixProcessRunner runner;
  ProcessRequest request = shell("head -c 10 >/dev/null; echo done");
  request.input = std::string(8 * 1024 * 1024, 'x');
  auto result = runner.run(request);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->succeeded());
  EXPECT_EQ(result->out, "done\n");
}

TEST(PosixProcessRunner, EndsAHungChildAtTheTimeLimit) {
  PosixProcessRunner runner;
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"silent child", "sleep 300"},
      // The grandchild keeps the output pipes open: ending only the child would leave the
      // runner waiting for the end of output.
      {"child with a grandchild", "sleep 300 & echo started; wait"},
      {"child that closed its output", "exec >/dev/null 2>&1; sleep 300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRequest request = shell(c.script);
    request.time_limit = 200ms;
    const auto start = std::chrono::steady_clock::now();
    auto result = runner.run(request);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->end, ProcessEnd::TimedOut);
    EXPECT_FALSE(result->succeeded());
    // Generous: only a runner that waited for the child's own end would come near it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  }
}

TEST(PosixProcessRunner, AStopRequestEndsTheChildAndItsGroupAtOnce) {
  PosixProcessRunner runner;
  test::TempDir dir("qx-runner");
  const auto started = dir / "started";
  std::stop_source stop;
  // The grandchild keeps the output open: only ending the whole group ends the run.
  ProcessRequest request = shell("sleep 300 & touch '" + started.string() + "'; wait");
  request.stop = stop.get_token();
  request.time_limit = 300s;
  auto result = std::async(std::launch::async, [&] { return runner.run(request); });
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(started); }));
  stop.request_stop();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the stop did not end the run";
  auto got = result.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->end, ProcessEnd::Stopped);

  // Stopped before it ran: nothing is started.
  ProcessRequest late = shell("touch '" + (dir / "late").string() + "'");
  late.stop = stop.get_token();
  auto never = runner.run(late);
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(never->end, ProcessEnd::Stopped);
  EXPECT_FALSE(std::filesystem::exists(dir / "late"));
}

TEST(PosixProcessRunner, EndsAChildAtTheOutputLimit) {
  PosixProcessRunner runner;
  ProcessRequest request = shell("cat /dev/zero");
  request.output_limit = 100000;
  auto result = runner.run(request);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->end, ProcessEnd::OutputTooLarge);
  EXPECT_EQ(result->out.size(), 100000u);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qx-runner-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(PosixProcessRunner, ReportsProgramsThatCannotStart) {
  TempDir dir;
  const auto not_executable = dir.path() / "plain-file";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0600);

  PosixProcessRunner runner;
  auto missing = runner.run({"quorvex-no-such-program", {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ProcessErrorKind::NotFound);

  auto missing_path = runner.run({(dir.path() / "absent").string(), {}});
  ASSERT_FALSE(missing_path.has_value());
  EXPECT_EQ(missing_path.error().kind, ProcessErrorKind::NotFound);

  auto refused = runner.run({not_executable.string(), {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ProcessErrorKind::StartFailed);
  EXPECT_FALSE(refused.error().text.empty());
}

TEST(PosixProcessRunner, StartsDetachedPrograms) {
  TempDir dir;
  const auto marker = dir.path() / "marker";
  PosixProcessRunner runner;
  ASSERT_TRUE(runner.start_detached("sh", {"-c", "echo $$ > \"$1\"", "sh", marker.string()}));

  // The program runs on its own; wait for its file, bounded so that a failure cannot hang.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  std::string content;
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream in(marker);
    if (std::getline(in, content) && !content.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(content.empty());
  EXPECT_NE(std::stoi(content), ::getpid());

  auto missing = runner.start_detached("quorvex-no-such-program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ProcessErrorKind::NotFound);

  auto missing_path = runner.start_detached((dir.path() / "absent").string(), {});
  ASSERT_FALSE(missing_path.has_value());
  EXPECT_EQ(missing_path.error().kind, ProcessErrorKind::NotFound);
}

}  // namespace
}  // namespace qx::platform
