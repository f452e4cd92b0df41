// The Windows process runner with real children (this test program started again in a child
// mode): what a child inherits when many start at once, and a stop that ends a child which would
// never end by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/windows/windows_process_runner.h"
#include "support/eventually.h"

namespace qx::platform {
namespace {

using namespace std::chrono_literals;

// Run only as a child of the tests of this folder: "forever" never ends, any other value is
// echoed between markers.
TEST(ProcessRunnerChild, DISABLED_Act) {
  const std::string mode = test::child_mode();
  ASSERT_FALSE(mode.empty()) << "run by the WindowsProcessRunner tests";
  if (mode == "forever") ::Sleep(INFINITE);
  std::printf("<<%s>>\n", mode.c_str());
  std::fflush(stdout);
}

ProcessRequest child_request(const std::string& mode) {
  ProcessRequest request;
  request.program = test::this_program();
  request.args = {"--gtest_also_run_disabled_tests",
                  "--gtest_filter=ProcessRunnerChild.DISABLED_Act", "--qx-child=" + mode};
  request.time_limit = 60s;
  return request;
}

std::size_t children_running() {
  return test::child_processes_of(::GetCurrentProcessId()).size();
}

TEST(WindowsProcessRunner, ChildrenStartedAtOnceGetOnlyTheirOwnPipes) {
  WindowsProcessRunner runner;
  constexpr int kChildren = 12;
  std::vector<std::future<std::expected<ProcessResult, ProcessError>>> runs;
  for (int i = 0; i < kChildren; ++i) {
    runs.push_back(std::async(std::launch::async, [&runner, i] {
      return runner.run(child_request("tag-" + std::to_string(i)));
    }));
  }
  for (int i = 0; i < kChildren; ++i) {
    SCOPED_TRACE(i);
    const auto result = runs[i].get();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_TRUE(result->succeeded());
    EXPECT_NE(result->out.find("<<tag-" + std::to_string(i) + ">>"), std::string::npos)
        << result->out;
    EXPECT_EQ(result->out.find("<<tag-", result->out.find("<<tag-") + 1), std::string::npos)
        << result->out;
  }

  // A handle that this process made inheritable for a child of its own (another request's
  // pipe, the moment before that child starts) never reaches an unrelated child: once this
  // side closes its write end, the pipe is broken although the unrelated child still runs.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  ASSERT_TRUE(::CreatePipe(&read, &write, &inherit, 0));
  std::stop_source stop;
  ProcessRequest forever = child_request("forever");
  forever.stop = stop.get_token();
  auto running = std::async(std::launch::async, [&] { return runner.run(forever); });
  ASSERT_TRUE(test::eventually([] { return children_running() == 1; }, 30s));
  ::CloseHandle(write);
  DWORD available = 0;
  EXPECT_FALSE(::PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr))
      << "the unrelated child holds the pipe's write end";
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  ::CloseHandle(read);
  stop.request_stop();
  EXPECT_EQ(running.get()->end, ProcessEnd::Stopped);
}

TEST(WindowsProcessRunner, AStopEndsAChildThatNeverEndsAtOnce) {
  WindowsProcessRunner runner;
  std::stop_source stop;
  ProcessRequest request = child_request("forever");
  request.stop = stop.get_token();
  auto running = std::async(std::launch::async, [&] { return runner.run(request); });
  ASSERT_TRUE(test::eventually([] { return children_running() == 1; }, 30s));

  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  const auto result = running.get();
  // The stop ended it, not the time limit (which would end it as TimedOut, and after a minute):
  // the end follows the ask by a small part of the limit, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, request.time_limit / 4);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->end, ProcessEnd::Stopped);
  EXPECT_TRUE(test::eventually([] { return children_running() == 0; }, 5s));

  // A request stopped before it runs starts nothing.
  const auto late = runner.run(request);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->end, ProcessEnd::Stopped);
  EXPECT_EQ(children_running(), 0u);
}

}  // namespace
}  // namespace qx::platform
