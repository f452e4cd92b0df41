// Quitting the Windows program while curl children never end: one a manifest fetch (which hears
// the quit), one an account call (which does not). The program, run here as a child process that
// ends the way quorvex.exe does, is gone within a second and takes its children with it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "child_process.h"
#include "core/engine_log.h"
#include "core/path_text.h"
#include "core/private_file.h"
#include "engine/supervisor/engine_context.h"
#include "platform/headless_shell.h"
#include "platform/linux/headless_input.h"
#include "platform/windows/windows_process_runner.h"
#include "shell/app.h"
#include "shell/autostart.h"
#include "shell/program_exit.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "updater/manifest.h"

namespace qx::shell {
namespace {

using namespace std::chrono_literals;

std::string argument(std::string_view name) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::string value;
  for (int i = 0; wide && i < count; ++i) {
    const std::string arg = core::win::narrow(wide[i]);
    if (arg.starts_with(name)) value = arg.substr(name.size());
  }
  if (wide) ::LocalFree(wide);
  return value;
}

// Run only as the child of the test below: the program's parts that decide how it quits.
TEST(QuitChild, DISABLED_Program) {
  const std::filesystem::path config = core::path_from_text(argument("--qx-config="));
  HANDLE quit_event =
      ::OpenEventW(SYNCHRONIZE, FALSE, core::win::wide(argument("--qx-quit=")).c_str());
  ASSERT_TRUE(quit_event) << "run by QuitProgram.EndsWithinASecondWithItsChildren";
  // Every child this program starts, whatever its arguments, is the never-ending child mode.
  ::SetEnvironmentVariableW(L"GTEST_FILTER", L"ProcessRunnerChild.DISABLED_Act");
  ::SetEnvironmentVariableW(L"GTEST_ALSO_RUN_DISABLED_TESTS", L"1");
  ::SetEnvironmentVariableW(L"QX_CHILD", L"forever");

  platform::WindowsProcessRunner runner;
  platform::HeadlessShell shell(platform::ShellConfig{});
  engine::EngineContext engine(config, std::make_shared<platform::HeadlessInputSink>());
  std::stop_source quit;
  updater::UpdaterContext updater(config, runner);
  updater.stop = quit.get_token();
  updater.curl_program = test::this_program();
  updater.manifest_urls = {"https://updates.invalid/releases/quorvex-latest.json"};
  XdgAutostart autostart(config / "autostart");
  AppServices services{shell, config, {}, engine, updater, autostart};
  services.quit = quit;
  App app(std::move(services));

  ASSERT_TRUE(app.run_blocking([&updater] { (void)updater::fetch_update_manifest(updater); }));
  ASSERT_TRUE(app.run_blocking([&runner] {
    // An account call: its curl is not told about the quit.
    platform::ProcessRequest request{test::this_program(), {"-sS", "https://account.invalid"}};
    request.time_limit = 60s;
    (void)runner.run(request);
  }));
  std::jthread quitting([&shell, quit_event] {
    ::WaitForSingleObject(quit_event, INFINITE);
    shell.exit(0);
  });
  const auto result = shell.run({});
  const int code = finish_program(app, config, result ? *result : 1);
  // finish_program ends the process itself while the account call runs.
  ::TerminateProcess(::GetCurrentProcess(), 100 + static_cast<UINT>(code));
}

TEST(QuitProgram, EndsWithinASecondWithItsChildren) {
  test::TempDir dir("qx-quit");
  const std::wstring event_name = L"Local\\qx-quit-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE quit_event = ::CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
  ASSERT_TRUE(quit_event);

  std::wstring command = platform::windows_command_line(
      test::this_program(),
      {"--gtest_also_run_disabled_tests", "--gtest_filter=QuitChild.DISABLED_Program",
       "--qx-config=" + core::path_text(dir.path()), "--qx-quit=" + core::win::narrow(event_name)});
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION program{};
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &program));
  ::CloseHandle(program.hThread);

  // Both curl children run.
  ASSERT_TRUE(test::eventually(
      [&] { return test::child_processes_of(program.dwProcessId).size() == 2; }, 30s));
  const auto children = test::child_processes_of(program.dwProcessId);

  const auto asked = std::chrono::steady_clock::now();
  ::SetEvent(quit_event);
  const DWORD ended = ::WaitForSingleObject(program.hProcess, 10000);
  const auto took = std::chrono::steady_clock::now() - asked;
  if (ended != WAIT_OBJECT_0) ::TerminateProcess(program.hProcess, 1);
  ASSERT_EQ(ended, WAIT_OBJECT_0) << "the program did not end";
  EXPECT_LT(took, 1s);
  DWORD code = 1;
  ::GetExitCodeProcess(program.hProcess, &code);
  EXPECT_EQ(code, 0u);
  ::CloseHandle(program.hProcess);
  ::CloseHandle(quit_event);

  // Its children end with it.
  for (const DWORD child : children) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, child);
    if (!process) continue;  // gone already
    EXPECT_EQ(::WaitForSingleObject(process, 5000), WAIT_OBJECT_0) << "child " << child;
    ::CloseHandle(process);
  }
  const std::string log = core::read_text_file(core::engine_log_path(dir.path())).value_or("");
  EXPECT_NE(log.find("quit: 1 job(s) still running; ending without them"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace qx::shell
