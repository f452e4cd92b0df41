#pragma once

// The program's icon in the notification area, owned by the shell's window: the icon, its
// tooltip and its menu, the translation of the tray's mouse callbacks into the program's icon
// events, and the menu's commands into its item ids.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell_api.h"

namespace qx::platform {

// What a mouse message of the tray's callback means to the program: a press or release of any
// button is a click (a menu click for the button that opens the menu), a double click is one
// too, a move is a move; none for other messages.
std::optional<TrayIconEvent> tray_icon_event(unsigned mouse_message,
                                             bool menu_on_left_click = false);

// An icon (an HICON) of the picture at width x height; null when the system refuses it.
void* icon_from_rgba(const RgbaImage& image, int width, int height);

// The id of the program's icon group among the executable's resources.
inline constexpr unsigned kProgramIconId = 32512;

// The program's icon (an HICON, the caller's to destroy) at size x size pixels from the
// executable's resources; null when the executable has none (a test program).
void* program_icon(int size);

// The program's icon as a window class shows it (HICONs at the system's large and small icon
// sizes), shared icons that the system keeps for the process; null without the resource.
struct ClassIcons {
  void* icon = nullptr;
  void* small_icon = nullptr;
};
ClassIcons program_class_icons();

// Puts the icon in the notification area or takes it out: the system's Shell_NotifyIconW
// (message, a NOTIFYICONDATAW), or a test's stand-in for a task bar that is not there yet.
using NotifyIcon = std::function<bool(unsigned message, void* data)>;

class WindowsTray {
 public:
  // Makes the icon and its menu and adds the icon to the notification area; window (an HWND)
  // receives its callbacks as callback_message and its menu's items as WM_COMMAND with
  // command_base + their index. A notification area that refuses the icon (the task bar is not
  // there yet when the program starts with the session) is no error: see added().
  static ShellResult<std::unique_ptr<WindowsTray>> create(void* window, unsigned callback_message,
                                                          unsigned command_base, TraySpec spec,
                                                          NotifyIcon notify = {});
  WindowsTray(const WindowsTray&) = delete;
  WindowsTray& operator=(const WindowsTray&) = delete;
  // Takes the icon out of the notification area.
  ~WindowsTray();

  // Adds the icon again: a restarted task bar has forgotten it, or one that was not there
  // refused it. Whether it is there now.
  bool restore();
  // Whether the icon is in the notification area; when it is not, why the last try failed.
  bool added() const { return added_; }
  const std::string& refusal() const { return refusal_; }
  // The callback's mouse message. A right click opens the menu; the call returns once it closed.
  void on_callback(unsigned mouse_message);
  // A WM_COMMAND's id; false when it is none of the menu's items.
  bool on_command(unsigned id);
  // The icon shown (an HICON): the program's own from its resources, else one made from the
  // spec's picture.
  void* icon() const { return icon_; }

 private:
  WindowsTray(void* window, unsigned callback_message, unsigned command_base, TraySpec spec);
  bool add();
  void open_menu();

  NotifyIcon notify_;
  bool added_ = false;
  std::string refusal_;
  void* window_;
  const unsigned callback_message_;
  const unsigned command_base_;
  TraySpec spec_;
  void* icon_ = nullptr;
  void* menu_ = nullptr;
};

}  // namespace qx::platform
