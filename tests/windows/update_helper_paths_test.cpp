// The apply-update helper where the user's folders are named outside ASCII (a Chinese user name
// puts one in every %APPDATA% path): its paths travel as UTF-8 text on its command line and must
// name the same files again on the other side.
#include <windows.h>
// after windows.h
#include <gtest/gtest.h>
#include <shellapi.h>

#include <fstream>
#include <optional>

#include "core/engine_log.h"
#include "core/hex.h"
#include "core/path_text.h"
#include "core/private_file.h"
#include "core/sha256.h"
#include "core/windows_support.h"
#include "platform/fake/scripted_process_runner.h"
#include "platform/windows/windows_process_runner.h"
#include "support/temp_dir.h"
#include "updater/apply_update_helper.h"
#include "updater/helper_args.h"
#include "updater/helper_steps.h"

namespace qx::updater {
namespace {

using Args = std::vector<std::string>;

// "张三" and "新版本", as a user folder and a program folder would be named.
const std::string kUserName = "\xe5\xbc\xa0\xe4\xb8\x89";
const std::string kProgramFolder = "\xe6\x96\xb0\xe7\x89\x88\xe6\x9c\xac";

std::string text_of(const std::filesystem::path& path) {
  return core::read_text_file(path).value_or("<missing>");
}

// The command line the program writes for the helper, split again as the helper's main splits
// its own (CommandLineToArgvW, then UTF-8).
Args through_the_command_line(const std::string& program, const Args& args) {
  const std::wstring line = platform::windows_command_line(program, args);
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(line.c_str(), &count);
  Args out;
  for (int i = 0; wide && i < count; ++i)
    out.push_back(core::win::narrow(wide[i]));
  if (wide) ::LocalFree(wide);
  return out;
}

class HelperPaths : public ::testing::Test {
 protected:
  struct Installed {
    HelperResult result;
    std::string target_content;
    std::vector<platform::fake::ScriptedProcessRunner::DetachedStart> started;
    std::string log;
  };

  // Installs a package from <config>/updates over target, the configuration folder in the
  // user's folder, through the helper's command line.
  Installed install(const std::filesystem::path& target) {
    const std::filesystem::path config = dir / core::path_from_text(kUserName) / "Quorvex";
    const std::filesystem::path package = config / "updates" / "Quorvex-0.3.0.exe";
    std::filesystem::create_directories(package.parent_path());
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << "old";
    std::ofstream(package, std::ios::binary) << kNewContent;

    platform::fake::ScriptedProcessRunner runner;
    UpdaterContext context(config, runner);
    context.timings.writable_poll = std::chrono::milliseconds(1);
    context.timings.writable_limit = std::chrono::milliseconds(50);
    const Args args = through_the_command_line(
        core::path_text(config / "updates" / "qx-helper-7.exe"),
        file_mode_helper_args(7, package, target, kNewContent.size(),
                              core::hex_encode(core::sha256_digest(kNewContent))));
    Installed out;
    out.result = apply_update_helper(context, args);
    out.target_content = text_of(target);
    out.started = runner.detached();
    out.log = text_of(core::engine_log_path(config));
    EXPECT_FALSE(std::filesystem::exists(package)) << "the package was not taken";
    return out;
  }

  const std::string kNewContent = "MZ new version";
  test::TempDir dir{"qx-helper-paths"};
};

TEST_F(HelperPaths, InstallsAPackageFromAUserFolderNamedInChinese) {
  const std::filesystem::path target = dir / "Program" / "Quorvex.exe";
  const Installed done = install(target);
  EXPECT_EQ(done.result, HelperResult::Installed) << done.log;
  EXPECT_EQ(done.target_content, kNewContent);
  ASSERT_EQ(done.started.size(), 1u);
  EXPECT_EQ(core::path_from_text(done.started[0].program), target);
  EXPECT_EQ(done.log.find("读不了下载的文件"), std::string::npos) << done.log;
}

TEST_F(HelperPaths, InstallsOverATargetInAFolderNamedInChineseAndStartsIt) {
  const std::filesystem::path target =
      dir / core::path_from_text(kUserName) / core::path_from_text(kProgramFolder) / "Quorvex.exe";
  const Installed done = install(target);
  EXPECT_EQ(done.result, HelperResult::Installed) << done.log;
  EXPECT_EQ(done.target_content, kNewContent);
  EXPECT_FALSE(std::filesystem::exists(backup_path_of(target)));
  // The new version starts from its own folder, not from a garbled name.
  ASSERT_EQ(done.started.size(), 1u);
  EXPECT_EQ(done.started[0].program, core::path_text(target));
  EXPECT_TRUE(done.started[0].args.empty());
}

TEST_F(HelperPaths, BundleModeHandsTheArchiveAndTheBundleOnUnchanged) {
  const std::string archive = core::path_text(dir / core::path_from_text(kUserName) / "Q.zip");
  const std::string bundle = core::path_text(dir / core::path_from_text(kProgramFolder) / "Q.app");
  const std::filesystem::path config = dir / "config";
  platform::fake::ScriptedProcessRunner runner;
  runner.answer(platform::ProcessResult{platform::ProcessEnd::Exited, 9});
  UpdaterContext context(config, runner);
  context.timings.writable_poll = std::chrono::milliseconds(1);
  context.timings.writable_limit = std::chrono::milliseconds(5);
  const Args args = through_the_command_line(
      "qx-helper-7.exe",
      {std::string(kApplyUpdateSwitch), "bundle", "--zip", archive, "--app", bundle, "--pid", "7"});
  EXPECT_EQ(apply_update_helper(context, args), HelperResult::Failed);
  const auto runs = runner.runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].args.size(), 5u);
  EXPECT_EQ(runs[0].args[2], archive);
  const std::string log = text_of(core::engine_log_path(config));
  EXPECT_NE(log.find("update-helper: bundle target_app=" + bundle), std::string::npos) << log;
  EXPECT_NE(log.find("update-helper(bundle): target_app=" + bundle + " zip=" + archive),
            std::string::npos)
      << log;
}

// Sets an environment variable for this process and the children it starts, and puts the old
// value back after.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t old[1024] = {};
    const DWORD n = ::GetEnvironmentVariableW(name, old, 1024);
    if (n > 0 && n < 1024) old_ = std::wstring(old, n);
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// quorvex.exe itself in the helper mode, started with its command line as the program starts
// it: the configuration folder in a user folder named in Chinese and the program in a folder
// named in Chinese too. The new version is a copy of this test program, which, started again by
// the helper, only runs one case that ends at once.
TEST_F(HelperPaths, TheProgramInHelperModeInstallsAcrossFoldersNamedInChinese) {
  wchar_t module[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  const std::filesystem::path tests(module);
  const std::filesystem::path program = tests.parent_path() / "quorvex.exe";
  const std::filesystem::path user = dir / core::path_from_text(kUserName);
  const std::filesystem::path config = user / "AppData" / "Roaming" / "Quorvex";
  const std::filesystem::path package = config / "updates" / "Quorvex-0.3.0.exe";
  const std::filesystem::path target = user / core::path_from_text(kProgramFolder) / "Quorvex.exe";
  std::filesystem::create_directories(package.parent_path());
  std::filesystem::create_directories(target.parent_path());
  std::filesystem::copy_file(tests, package);
  std::ofstream(target, std::ios::binary) << "old";
  const std::string content = text_of(package);

  const ScopedVariable folder(L"QUORVEX_CONFIG_DIR", config.wstring());
  const ScopedVariable filter(L"GTEST_FILTER", L"ProcessRunnerChild.DISABLED_Act");
  const ScopedVariable disabled(L"GTEST_ALSO_RUN_DISABLED_TESTS", L"1");
  const ScopedVariable mode(L"QX_CHILD", L"relaunched");
  platform::WindowsProcessRunner runner;
  platform::ProcessRequest request{
      core::path_text(program),
      file_mode_helper_args(7, package, target, content.size(),
                            core::hex_encode(core::sha256_digest(content)))};
  request.time_limit = std::chrono::seconds(120);
  const auto helper = runner.run(request);
  ASSERT_TRUE(helper) << helper.error().text;
  EXPECT_TRUE(helper->succeeded());

  const std::string log = text_of(core::engine_log_path(config));
  EXPECT_NE(log.find("update-helper: started mode=file pid=7"), std::string::npos) << log;
  EXPECT_NE(log.find("update-helper: done code=0"), std::string::npos) << log;
  EXPECT_TRUE(text_of(target) == content) << "the target was not replaced";
  EXPECT_FALSE(std::filesystem::exists(package));
  EXPECT_FALSE(std::filesystem::exists(backup_path_of(target)));
}

}  // namespace
}  // namespace qx::updater
