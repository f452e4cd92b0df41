/*
 * Covers the helper side of an update. parse_update_helper_args and parse_helper_pid turn the
 * command line into fields. HelperFileMode runs apply_update_helper in file mode on a real target
 * file, with a scripted runner recording detached starts. In file mode the helper checks the
 * package's size and SHA-256 again, moves the target aside to a .qxbak backup, writes the new file
 * with the old permission bits, starts it without arguments and removes the package. If that start
 * fails, the old version goes back. The entry point is checked for its exit code and log folder,
 * and wait_until_writable for its timing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "updater/apply_update_helper.h"
#include "updater/helper_args.h"
#include "updater/helper_steps.h"
#include "updater_test_support.h"

namespace qx::updater {
namespace {

using platform::ProcessError;
using platform::ProcessErrorKind;
using platform::fake::ScriptedProcessRunner;
using testing::file_text;
using testing::log_lines;
using testing::UpdaterFixture;
using Args = std::vector<std::string>;

// Prepends a fixed program path and the helper switch, so rest begins at the mode position.
Args helper_line(Args rest) {
  Args args{"/cfg/updates/qx-helper-77.exe", "--qx-apply-update"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

TEST(UpdateHelperArgs, ReadsTheModeAndTheFirstValueOfEachSwitch) {
  // Each switch takes the next element as its value, whatever it looks like. --new gets
  // "--target", and the later --target is ignored because only the first counts. A trailing --zip
  // has no value.
  const auto parsed = parse_update_helper_args(
      helper_line({"file", "--target", "/a/Quorvex.exe", "--pid", "+12", "--new", "--target",
                   "--target", "/b/other.exe", "--zip"}));
  EXPECT_EQ(parsed.mode, "file");
  EXPECT_EQ(parsed.pid, 12u);
  EXPECT_EQ(parsed.target, "/a/Quorvex.exe");
  EXPECT_EQ(parsed.new_file, "--target");
  EXPECT_EQ(parsed.zip, std::nullopt);  // last position: no value
  EXPECT_EQ(parsed.app, std::nullopt);

  // With nothing after the switch, the mode is the empty string.
  EXPECT_EQ(parse_update_helper_args(helper_line({})).mode, "");
  // Without a mode the first "--pid" of the whole list still counts.
  const auto no_mode = parse_update_helper_args(helper_line({"--pid", "5", "--pid", "6"}));
  EXPECT_EQ(no_mode.mode, "--pid");
  EXPECT_EQ(no_mode.pid, 5u);
  // An empty value counts as absent.
  EXPECT_EQ(parse_update_helper_args(helper_line({"file", "--new", ""})).new_file, std::nullopt);

  // Round trip: file_mode_helper_args writes no program path, so one is inserted before parsing.
  // The size comes back as the text "9", not as a number.
  Args line = file_mode_helper_args(4242, "/u/Q.exe", "/p/Q.exe", 9, std::string(64, 'a'));
  line.insert(line.begin(), "/u/qx-helper-4242.exe");
  const auto written = parse_update_helper_args(line);
  EXPECT_EQ(written.mode, "file");
  EXPECT_EQ(written.pid, 4242u);
  EXPECT_EQ(written.new_file, "/u/Q.exe");
  EXPECT_EQ(written.target, "/p/Q.exe");
  EXPECT_EQ(written.size, "9");
  EXPECT_EQ(written.sha256, std::string(64, 'a'));
}

TEST(UpdateHelperArgs, PidIsDecimalWithAnOptionalPlus) {
  // Only plain decimal digits with at most one leading + parse, and only up to 4294967295. A sign
  // alone, a minus, a trailing space, a double plus or an overflow all give 0.
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"12", 12},
      {"+12", 12},
      {"-1", 0},
      {"x", 0},
      {"", 0},
      {"+", 0},
      {"4294967295", 4294967295u},
      {"4294967296", 0},
      {"1 ", 0},
      {"++1", 0},
  };
  for (const auto& [text, pid] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_helper_pid(text), pid);
  }
}

class HelperFileMode : public ::testing::Test {
 protected:
  // runner is declared before fixture, so it already exists when fixture(runner) binds to it. The
  // target gets mode 0750 so a test can see that the bits survive replacement.
  HelperFileMode() : fixture(runner) {
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::create_directories(new_file.parent_path());
    std::ofstream(target) << old_content;
    ::chmod(target.c_str(), 0750);
    std::ofstream(new_file) << new_content;
  }

  // Size and digest describe content, which may differ from what sits at new_file. This is how the
  // recheck test forces a mismatch. The pid 77 matches the program name.
  Args file_args(std::string_view content) const {
    Args line =
        file_mode_helper_args(77, new_file, target, content.size(), testing::sha256_hex(content));
    line.insert(line.begin(), "/cfg/updates/qx-helper-77.exe");
    return line;
  }
  HelperResult run(const Args& args) { return apply_update_helper(fixture.context, args); }
  std::vector<std::string> logged() const { return log_lines(fixture.config_dir()); }
  // Also requires each detached start to carry no arguments.
  std::vector<std::string> started() const {
    std::vector<std::string> programs;
    for (const auto& start : runner.detached()) {
      EXPECT_TRUE(start.args.empty());
      programs.push_back(start.program);
    }
    return programs;
  }

  ScriptedProcessRunner runner;
  UpdaterFixture fixture;
  std::filesystem::path target = fixture.dir / "Program" / "Quorvex.exe";
  std::filesystem::path new_file = fixture.dir / "config" / "updates" / "Quorvex-0.3.0.exe";
  std::filesystem::path backup = fixture.dir / "Program" / "Quorvex.exe.qxbak";
  std::string old_content = "#!/bin/sh\necho old\n";
  std::string new_content = "#!/bin/sh\necho new\n";
};

TEST_F(HelperFileMode, ReplacesTheExecutableKeepsItsModeAndStartsIt) {
  EXPECT_EQ(run(file_args(new_content)), HelperResult::Installed);
  EXPECT_EQ(file_text(target), new_content);
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The 0750 from the constructor survives replacement.
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_FALSE(std::filesystem::exists(new_file));
  EXPECT_EQ(started(), std::vector<std::string>{target.string()});
  EXPECT_EQ(logged(), (std::vector<std::string>{"update-helper: started mode=file pid=77",
                                                "update-helper: done code=0"}));
}

TEST_F(HelperFileMode, PutsTheOldVersionBackWhenTheNewOneDoesNotStart) {
  // Every detached start fails, so both the start of the new version and the start after restoring
  // fail. The target ends with the old content after two starts.
  runner.fail_detached(ProcessError{ProcessErrorKind::StartFailed, "Exec format error"});
  EXPECT_EQ(run(file_args(new_content)), HelperResult::Failed);
  EXPECT_EQ(file_text(target), old_content);
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_EQ(started(), (std::vector<std::string>{target.string(), target.string()}));
  EXPECT_EQ(logged(), (std::vector<std::string>{"update-helper: started mode=file pid=77",
                                                "update-helper: 重新启动失败：Exec format error",
                                                "update-helper: done code=1"}));
}

TEST_F(HelperFileMode, InstallsNothingThatFailsTheCheckAgain) {
  // The package changed on disk after the download was accepted.
  EXPECT_EQ(run(file_args("#!/bin/sh\necho what was checked\n")), HelperResult::Failed);
  EXPECT_EQ(file_text(target), old_content);
  // The rejected package is removed even though nothing was installed, and the old version is
  // still started.
  EXPECT_FALSE(std::filesystem::exists(new_file));
  EXPECT_EQ(started(), std::vector<std::string>{target.string()});
  // Three lines: started, the size mismatch, done. The checked content is longer than the file on
  // disk, so the size check fails before any digest is computed.
  ASSERT_EQ(logged().size(), 3u);
  EXPECT_TRUE(logged()[1].starts_with("update-helper: 下载的安装包大小对不上")) << logged()[1];
}

TEST_F(HelperFileMode, StartsTheOldVersionWhenTheFileCannotBeReplaced) {
  // A folder with content at the backup path keeps the old file from being moved aside.
  std::filesystem::create_directories(backup / "in-the-way");
  EXPECT_EQ(run(file_args(new_content)), HelperResult::Failed);
  EXPECT_EQ(file_text(target), old_content);
  EXPECT_EQ(started(), std::vector<std::string>{target.string()});
  EXPECT_TRUE(logged()[1].starts_with("update-helper: 挪不开旧版本文件：")) << logged()[1];

  // Without a folder to write into there is no old version to restore either.
  std::filesystem::remove_all(target.parent_path());
  std::ofstream(new_file) << new_content;
  EXPECT_EQ(run(file_args(new_content)), HelperResult::Failed);
  // Index 4 is the second run's middle line, because the log still holds the first run's three
  // lines at 0 to 2.
  EXPECT_EQ(logged()[4], "update-helper: 写入新版本失败，已恢复旧版本：No such file or directory");
}

TEST_F(HelperFileMode, RefusesIncompleteArgumentsWithoutTouchingAnything) {
  const Args full = file_args(new_content);
  struct Case {
    std::string_view name;
    Args args;
    std::vector<std::string> log;
  };
  // Erases the switch and its value together.
  auto without = [&](std::string_view name) {
    Args args = full;
    const auto at = std::find(args.begin(), args.end(), name);
    args.erase(at, at + 2);
    return args;
  };
  // Replaces only the value after the switch.
  auto replaced = [&](std::string_view name, std::string value) {
    Args args = full;
    *(std::find(args.begin(), args.end(), name) + 1) = std::move(value);
    return args;
  };
  // Every case must return BadArguments, log code 2 and leave both files and the runner untouched.
  // An unparsable pid such as -1 or x is logged as 0.
  const Case cases[] = {
      {"no mode",
       helper_line({}),
       {"update-helper: started mode= pid=0", "update-helper: unknown mode",
        "update-helper: done code=2"}},
      {"pid without a mode",
       helper_line({"--pid", "5"}),
       {"update-helper: started mode=--pid pid=5", "update-helper: unknown mode",
        "update-helper: done code=2"}},
      {"other mode",
       helper_line({"zip", "--pid", "-1"}),
       {"update-helper: started mode=zip pid=0", "update-helper: unknown mode",
        "update-helper: done code=2"}},
      {"no target",
       without("--target"),
       {"update-helper: started mode=file pid=77", "update-helper: done code=2"}},
      {"no new file",
       without("--new"),
       {"update-helper: started mode=file pid=77", "update-helper: done code=2"}},
      {"no digest",
       without("--sha256"),
       {"update-helper: started mode=file pid=77", "update-helper: done code=2"}},
      {"size not a number",
       replaced("--size", "12x"),
       {"update-helper: started mode=file pid=77", "update-helper: done code=2"}},
      {"digest not hex",
       replaced("--sha256", std::string(64, 'g')),
       {"update-helper: started mode=file pid=77", "update-helper: done code=2"}},
      {"bundle without app",
       helper_line({"bundle", "--pid", "x", "--zip", "/tmp/a.zip"}),
       {"update-helper: started mode=bundle pid=0", "update-helper: done code=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is deleted before each case, so logged() holds only that case's lines.
    std::filesystem::remove(core::engine_log_path(fixture.config_dir()));
    EXPECT_EQ(run(c.args), HelperResult::BadArguments);
    EXPECT_EQ(logged(), c.log);
    EXPECT_EQ(file_text(target), old_content);
    EXPECT_EQ(file_text(new_file), new_content);
    EXPECT_TRUE(runner.detached().empty());
  }
}

// Only the switch is given, so the run is rejected as bad arguments with code 2 in the log under
// the folder named by QUORVEX_CONFIG_DIR, yet the returned exit code is 0.
TEST(HelperEntry, LogsInTheConfigurationFolderAndAlwaysExitsWithZero) {
  test::TempDir dir("qx-helper");
  test::ScopedEnv config("QUORVEX_CONFIG_DIR", dir.path().string());
  ScriptedProcessRunner runner;
  std::string program = "qx-helper-1.exe";
  std::string helper_switch = "--qx-apply-update";
  char* argv[] = {program.data(), helper_switch.data()};
  EXPECT_EQ(run_apply_update_helper(argv, runner), 0);
  EXPECT_EQ(log_lines(dir.path()).back(), "update-helper: done code=2");
}

TEST(WaitUntilWritable, ReturnsAtOnceForAWritableFileAndAfterTheLimitOtherwise) {
  test::TempDir dir("qx-helper");
  UpdaterTimings timings;
  timings.writable_poll = std::chrono::milliseconds(1);
  timings.writable_limit = std::chrono::milliseconds(30);
  std::ofstream(dir / "file") << "x";
  // The real limit of two minutes would fail this test if the file were not seen as free.
  wait_until_writable(dir / "file", UpdaterTimings{});

  const auto start = std::chrono::steady_clock::now();
  // A missing file never counts as writable, so the call returns only after writable_limit, 30 ms
  // here.
  wait_until_writable(dir / "missing", timings);
  EXPECT_GE(std::chrono::steady_clock::now() - start, timings.writable_limit);
}

}  // namespace
}  // namespace qx::updater
