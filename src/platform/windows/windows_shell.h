#pragma once

// The desktop shell on Windows without a web view: no page windows can be made, so the program
// shows itself through the notification-area icon and its menu. A hidden window of ours, made
// on the thread that calls run(), receives the tray's callbacks, the menu's commands and the
// work other threads post; run() pumps its messages until exit().

#include <memory>

#include "platform/shell_api.h"

namespace qx::platform {

// The window messages the shell's window understands besides the system's; the tray's
// callback carries the mouse message in lParam, the menu's items arrive as WM_COMMAND with
// kTrayCommandBase + their index.
inline constexpr unsigned kTrayCallbackMessage = 0x8000 + 1;  // WM_APP + 1
inline constexpr unsigned kTrayCommandBase = 1000;

class WindowsShell : public Shell {
 public:
  explicit WindowsShell(ShellConfig config);
  ~WindowsShell() override;

  // Whether this session has a desktop that windows (and so the tray) can live on; under Wine
  // without an X display it has none.
  static bool display_available();

  // The pages' windows are web views, which this build does not have: there are none, and
  // every request for one fails with a text that says so.
  bool has_window(std::string_view label) override;
  ShellResult<bool> is_minimized(std::string_view label) override;
  ShellResult<bool> is_visible(std::string_view label) override;
  ShellResult<std::optional<WorkArea>> monitor_work_area(std::string_view label) override;
  ShellResult<WorkArea> primary_work_area() override;
  ShellResult<WindowSize> outer_size(std::string_view label) override;
  ShellResult<void> move_window(std::string_view label, WindowPosition position) override;
  ShellResult<void> show(std::string_view label) override;
  ShellResult<void> hide(std::string_view label) override;
  ShellResult<void> unminimize(std::string_view label) override;
  ShellResult<void> set_focus(std::string_view label) override;
  std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png) override;
  // Made on the user-interface thread (the caller waits when it is another one); an error
  // when the shell is not running or the system refuses the icon.
  ShellResult<void> create_tray(TraySpec spec) override;
  // No page listens.
  void emit(std::string_view event, std::string payload_json) override;
  void post(std::function<void()> task) override;
  void exit(int code) override;
  ShellResult<int> run(ShellHooks hooks) override;

  // The shell's window (an HWND) while run() runs, null before and after.
  void* native_window() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::platform
