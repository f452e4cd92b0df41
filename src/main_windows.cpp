// The Windows program. It runs its engine, discovery, relay sessions and updates, shows its
// pages in web-view windows and itself through its notification-area icon, takes and gives
// keyboard and mouse through low-level hooks and SendInput, and syncs the clipboard and streams
// the screen through Win32. Without a web-view runtime it keeps its tray and says why no window
// opens; without a desktop (Wine with no X display) it runs without windows and tray.
#include <windows.h>
// after windows.h
#include <fmt/core.h>
#include <shellapi.h>

#include <memory>
#include <string_view>
#include <vector>

#include "account/account_context.h"
#include "core/config_dir.h"
#include "core/engine_log.h"
#include "core/windows_support.h"
#include "engine/clipboard/clipboard_services.h"
#include "engine/clipboard/file_receiver.h"
#include "engine/screen/screen_service.h"
#include "engine/supervisor/engine_context.h"
#include "platform/headless_shell.h"
#include "platform/linux/headless_input.h"
#include "platform/local_machine.h"
#include "platform/windows/windows_clipboard.h"
#include "platform/windows/windows_input_capture.h"
#include "platform/windows/windows_input_sink.h"
#include "platform/windows/windows_local_machine.h"
#include "platform/windows/windows_process_runner.h"
#include "platform/windows/windows_screen_capture.h"
#include "platform/windows/windows_shell.h"
#include "shell/app.h"
#include "shell/app_context.h"
#include "shell/app_setup.h"
#include "shell/autostart.h"
#include "shell/program_engine.h"
#include "shell/program_exit.h"
#include "shell/single_instance.h"
#include "updater/apply_update_helper.h"
#include "updater/helper_args.h"
#include "updater/updater_context.h"

namespace {

// The command line as UTF-8 arguments (main's narrow argv is in the ANSI code page).
std::vector<std::string> utf8_arguments() {
  std::vector<std::string> out;
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  for (int i = 0; wide && i < count; ++i)
    out.push_back(qx::core::win::narrow(wide[i]));
  if (wide) ::LocalFree(wide);
  return out;
}

// The keyboard and mouse of this desktop. Where it refuses the low-level hooks (a session
// without an interactive desktop, say), stand-ins let the program run all the same: capture
// never starts and injection is refused, each with the reason.
struct InputBackends {
  std::shared_ptr<qx::platform::InputSink> sink;
  std::shared_ptr<qx::platform::InputCapture> capture;
  std::string unavailable;  // empty when the Win32 backends are in use
};

InputBackends open_input_backends() {
  if (auto hooks = qx::platform::check_input_hooks(); !hooks) {
    std::string reason = hooks.error().display();
    return {std::make_shared<qx::platform::HeadlessInputSink>(),
            std::make_shared<qx::platform::HeadlessInputCapture>(reason), std::move(reason)};
  }
  return {std::make_shared<qx::platform::WindowsInputSink>(),
          std::make_shared<qx::platform::WindowsInputCapture>(),
          {}};
}

}  // namespace

int main() {
  const std::vector<std::string> args = utf8_arguments();
  if (args.size() >= 2 && args[1] == qx::updater::kApplyUpdateSwitch) {
    std::vector<char*> argv;
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    qx::platform::WindowsProcessRunner runner;
    return qx::updater::run_apply_update_helper({argv.data(), argv.size()}, runner);
  }

  // One copy per computer: a second start tells the running copy and ends.
  auto instance = qx::shell::InstanceListener::bind(qx::shell::kInstancePort);
  if (!instance) {
    // The user started this copy, so it may come to the front; it lets the running copy do
    // that instead, which brings its window forward at the knock.
    ::AllowSetForegroundWindow(ASFW_ANY);
    qx::shell::knock_running_instance(qx::shell::kInstancePort);
    return 0;
  }

  const std::filesystem::path folder = qx::core::config_dir();
  const bool desktop = qx::platform::WindowsShell::display_available();
  std::unique_ptr<qx::platform::Shell> shell;
  if (desktop) {
    qx::platform::WebViewOptions web_views;
    web_views.user_data_folder = folder / "WebView2";
    web_views.log_file = qx::core::engine_log_path(folder);
    web_views.log = [folder](std::string_view line) { qx::core::append_engine_log(folder, line); };
    shell = std::make_unique<qx::platform::WindowsShell>(qx::shell::build_generated_context(),
                                                         std::move(web_views));
  } else {
    shell = std::make_unique<qx::platform::HeadlessShell>(qx::shell::build_generated_context());
  }
  const qx::platform::WindowsLocalMachine machine;
  const qx::core::LocalMachine local = qx::platform::local_machine_info(machine);
  InputBackends input = open_input_backends();

  // Declared before the engine: its threads use the process runner and the account context
  // until the engine context joins them.
  qx::platform::WindowsProcessRunner runner;
  qx::account::AccountContext account(folder, runner);
  qx::engine::EngineContext engine(folder, input.sink);
  qx::shell::install_controller(engine, account, input.capture, local);
  qx::shell::install_relay(engine, account);
  // Each screen stream captures through GDI on its own; on a machine without a desktop its
  // captures fail and the stream says so once in the log.
  qx::engine::install_screen_stream(
      engine, [] { return std::make_unique<qx::platform::WindowsScreenCapture>(); });
  // Clipboard sync and file transfer through the Windows clipboard, which needs no window.
  qx::engine::install_clipboard_services(
      engine, std::make_shared<qx::engine::ClipboardContext>(
                  std::make_shared<qx::platform::WindowsClipboard>(), folder,
                  qx::engine::default_receive_folder()));
  // Quitting ends the updater's curl children and abandons an install not yet handed over.
  std::stop_source quit;
  qx::updater::UpdaterContext updater(folder, runner);
  updater.stop = quit.get_token();
  qx::shell::RunKeyAutostart autostart(runner);

  qx::shell::AppServices services{*shell, folder, local, engine, updater, autostart};
  services.tray_icon_png = qx::shell::app_icon_png();
  services.instance = instance->get();
  services.quit = quit;
  qx::shell::App app(std::move(services));

  qx::core::append_engine_log(
      folder,
      fmt::format("quorvex {} started on {} (windows, {})", qx::updater::kRunningVersion,
                  local.name,
                  desktop ? "desktop" : "headless: no desktop to show windows and tray on"));
  if (!input.unavailable.empty()) {
    qx::core::append_engine_log(
        folder, fmt::format("keyboard and mouse unavailable ({}): this machine can neither "
                            "control nor be controlled",
                            input.unavailable));
  }
  const auto result = shell->run(qx::shell::app_hooks(app));
  if (!result) {
    // A desktop program has no console to print to: the log keeps the reason too.
    const std::string message = fmt::format("error while running Quorvex: {}", result.error());
    qx::core::append_engine_log(folder, message);
    fmt::print(stderr, "{}\n", message);
  }
  // The loop has ended: the same quit as on Linux, so that the process ends within a second
  // whatever still runs (an account call or a manifest fetch waiting on curl).
  return qx::shell::finish_program(app, folder, result ? *result : 1);
}
