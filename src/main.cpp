#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "account/account_context.h"
#include "core/config_dir.h"
#include "core/config_folder_check.h"
#include "core/engine_log.h"
#include "engine/clipboard/clipboard_services.h"
#include "engine/screen/screen_service.h"
#include "engine/supervisor/engine_context.h"
#include "platform/headless_shell.h"
#include "platform/linux/desktop_backends.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/posix_process_runner.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_screen_capture.h"
#include "platform/local_machine.h"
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

// SIGINT, SIGTERM and SIGHUP end the event loop like the tray's "quit". The handler only
// writes a byte to a pipe (threads of the toolkit may take the signal); a thread of ours reads
// it and asks the shell to exit.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_exit_signal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(g_signal_pipe[1], &byte, 1);
}

class ExitOnSignal {
 public:
  ExitOnSignal() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_exit_signal;
    sigemptyset(&action.sa_mask);
    for (const int s : {SIGINT, SIGTERM, SIGHUP})
      ::sigaction(s, &action, nullptr);
  }
  // Ends the waiting thread at once (the byte only wakes it); called before the shell goes.
  void stop() {
    thread_.request_stop();
    on_exit_signal(0);
    if (thread_.joinable()) thread_.join();
  }
  void start(qx::platform::Shell& shell) {
    thread_ = std::jthread([&shell](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd ready{g_signal_pipe[0], POLLIN, 0};
        // No time-out: a signal or stop() writes a byte, so the thread sleeps until then.
        if (::poll(&ready, 1, -1) > 0) {
          char byte = 0;
          while (::read(g_signal_pipe[0], &byte, 1) > 0) {
          }
          if (stop.stop_requested()) break;
          shell.exit(0);
        }
      }
    });
  }

 private:
  std::jthread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == qx::updater::kApplyUpdateSwitch) {
    qx::platform::PosixProcessRunner runner;
    return qx::updater::run_apply_update_helper({argv, static_cast<std::size_t>(argc)}, runner);
  }

  ExitOnSignal signals;
  // One copy per computer: a second start brings the running copy's window forward and ends.
  auto instance = qx::shell::InstanceListener::bind(qx::shell::kInstancePort);
  const std::filesystem::path folder = qx::core::config_dir();
  if (!instance) {
    qx::shell::knock_running_instance(qx::shell::kInstancePort);
    qx::shell::report_instance_port_taken(folder, qx::shell::kInstancePort, instance.error());
    return 0;
  }
  for (const std::string& problem : qx::core::config_folder_problems(folder)) {
    fmt::print(stderr, "{}\n", problem);
  }
  // Without a display the program still runs its engine and discovery, headless, until a
  // signal ends it.
  std::unique_ptr<qx::platform::Shell> shell;
  if (qx::platform::GtkShell::display_available()) {
    shell = std::make_unique<qx::platform::GtkShell>(qx::shell::build_generated_context());
  } else {
    shell = std::make_unique<qx::platform::HeadlessShell>(qx::shell::build_generated_context());
  }
  // After the toolkit, so that its X connection keeps its own error handling.
  qx::platform::DesktopBackends backends = qx::platform::open_desktop_backends();
  const qx::core::LocalMachine local = qx::platform::local_machine_info(*backends.machine);

  // Declared before the engine: its threads (which may still end after the application is
  // gone) use the process runner and the account context until the engine context joins them.
  qx::platform::PosixProcessRunner runner;
  qx::account::AccountContext account(folder, runner);
  qx::engine::EngineContext engine(
      folder, std::shared_ptr<qx::platform::InputSink>(std::move(backends.sink)));
  // Without a display the capture refuses to start, and each session attempt says why.
  qx::shell::install_controller(
      engine, account, std::shared_ptr<qx::platform::InputCapture>(std::move(backends.capture)),
      local);
  qx::shell::install_relay(engine, account);
  // Each screen stream opens its own display connection; without a display its captures fail
  // and the stream says so once in the log.
  qx::engine::install_screen_stream(engine, [display = backends.display] {
    return std::make_unique<qx::platform::X11ScreenCapture>(display);
  });
  // Clipboard sync and file transfer through the display's clipboard; without one this machine
  // neither sends nor takes clipboard content.
  if (!backends.display.empty()) {
    if (auto clipboard = qx::platform::X11Clipboard::connect(backends.display)) {
      qx::engine::install_clipboard_services(
          engine, std::make_shared<qx::engine::ClipboardContext>(
                      std::move(*clipboard), folder, qx::engine::default_receive_folder()));
    } else {
      qx::core::append_engine_log(folder,
                                  fmt::format("clipboard unavailable: {}", clipboard.error()));
    }
  }
  // Quitting ends the updater's curl children and abandons an install not yet handed over.
  std::stop_source quit;
  qx::updater::UpdaterContext updater(folder, runner);
  updater.stop = quit.get_token();
  qx::shell::XdgAutostart autostart(qx::shell::xdg_autostart_folder());

  qx::shell::AppServices services{*shell, folder, local, engine, updater, autostart};
  services.tray_icon_png = qx::shell::app_icon_png();
  services.instance = instance->get();
  services.quit = quit;
  qx::shell::App app(std::move(services));

  qx::core::append_engine_log(
      folder, fmt::format("quorvex {} started on {}{}", qx::updater::kRunningVersion, local.name,
                          backends.display.empty() ? " without a display" : ""));
  signals.start(*shell);
  const auto result = shell->run(qx::shell::app_hooks(app));
  signals.stop();
  if (!result) fmt::print(stderr, "error while running Quorvex: {}\n", result.error());
  // The loop has ended and no page call runs any more.
  return qx::shell::finish_program(app, folder, result ? *result : 1);
}
