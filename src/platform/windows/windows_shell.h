#pragma once

// The desktop shell on Windows: the pages' windows with their web views (webview_host.h), the
// notification-area icon and its menu, and the loop of the user-interface thread. A hidden
// window of ours, made on the thread that calls run(), receives the tray's callbacks, the
// menu's commands, the timers of the web views' creation and the work other threads post;
// run() pumps its messages until exit(). The tray and setup (the engine) come first; the web
// views are made afterwards, one step at a time, and never hold the loop. Without a web-view
// runtime, or when making the windows fails, the program keeps its tray and a message box tells
// the user why no window opens: at once when the window shown at the start is lost, and again
// whenever the program is asked to show it.

#include <chrono>
#include <memory>

#include "platform/shell_api.h"
#include "platform/windows/webview_host.h"
#include "platform/windows/windows_tray.h"

namespace qx::platform {

// The window messages the shell's window understands besides the system's; the tray's
// callback carries the mouse message in lParam, the menu's items arrive as WM_COMMAND with
// kTrayCommandBase + their index.
inline constexpr unsigned kTrayCallbackMessage = 0x8000 + 1;  // WM_APP + 1
inline constexpr unsigned kTrayCommandBase = 1000;

// What the message box says when window "main" cannot be shown: why, where the runtime comes
// from, and the log that tells more (none named when log_file is empty).
std::string missing_window_text(const WindowsUnavailable& why,
                                const std::filesystem::path& log_file = {});

// The tray's icon when the notification area refuses it: a program that starts with the session
// may come before the task bar. It is tried again now and then, and whenever the task bar
// announces itself.
struct TrayOptions {
  std::chrono::milliseconds retry{3000};
  // Two minutes of tries; afterwards only the task bar's announcement adds it.
  int retries = 40;
  // The system's Shell_NotifyIconW when empty.
  NotifyIcon notify;
};

class WindowsShell : public Shell {
 public:
  explicit WindowsShell(ShellConfig config, WebViewOptions options = {}, TrayOptions tray = {});
  ~WindowsShell() override;

  // Whether this session has a desktop that windows (and so the tray) can live on; under Wine
  // without an X display it has none.
  static bool display_available();

  // A window is there once its page is on the way (see WebViewHost), until it is closed or
  // lost; requests for one that is not fail with a text that names it.
  bool has_window(std::string_view label) override;
  ShellResult<bool> is_minimized(std::string_view label) override;
  ShellResult<bool> is_visible(std::string_view label) override;
  ShellResult<std::optional<WorkArea>> monitor_work_area(std::string_view label) override;
  ShellResult<WorkArea> primary_work_area() override;
  ShellResult<WindowSize> outer_size(std::string_view label) override;
  ShellResult<WindowSize> outer_size_on(std::string_view label, const WorkArea& area) override;
  ShellResult<void> move_window(std::string_view label, WindowPosition position) override;
  ShellResult<void> show(std::string_view label) override;
  ShellResult<void> hide(std::string_view label) override;
  ShellResult<void> unminimize(std::string_view label) override;
  ShellResult<void> set_focus(std::string_view label) override;
  std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png) override;
  // Made on the user-interface thread (the caller waits when it is another one); an error
  // when the shell is not running or the icon or its menu cannot be made. An icon that the
  // notification area refuses is logged and added once it takes it (TrayOptions).
  ShellResult<void> create_tray(TraySpec spec) override;
  // To every page whose window may listen.
  void emit(std::string_view event, std::string payload_json) override;
  void post(std::function<void()> task) override;
  void call_on_ui(const std::function<void()>& f) override;
  // A message box, from the loop (which goes on meanwhile), when the window was lost or never
  // made; one at a time, and none once the program is quitting.
  void explain_missing_window(std::string_view label) override;
  void exit(int code) override;
  ShellResult<int> run(ShellHooks hooks) override;

  // The shell's window (an HWND) while run() runs, null before and after.
  void* native_window() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::platform
