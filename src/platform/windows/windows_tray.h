#pragma once

// The program's icon in the notification area, owned by the shell's window: the icon, its
// tooltip and its menu, the translation of the tray's mouse callbacks into the program's icon
// events, and the menu's commands into its item ids.

#include <memory>
#include <optional>

#include "platform/shell_api.h"

namespace qx::platform {

// What a mouse message of the tray's callback means to the program: a press or release of any
// button is a click, a double click is one too, a move is a move; none for other messages.
std::optional<TrayIconEvent> tray_icon_event(unsigned mouse_message);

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

class WindowsTray {
 public:
  // Adds the icon to the notification area; window (an HWND) receives its callbacks as
  // callback_message and its menu's items as WM_COMMAND with command_base + their index.
  static ShellResult<std::unique_ptr<WindowsTray>> create(void* window, unsigned callback_message,
                                                          unsigned command_base, TraySpec spec);
  WindowsTray(const WindowsTray&) = delete;
  WindowsTray& operator=(const WindowsTray&) = delete;
  // Takes the icon out of the notification area.
  ~WindowsTray();

  // Adds the icon again: a restarted task bar has forgotten it.
  void restore();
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

  void* window_;
  const unsigned callback_message_;
  const unsigned command_base_;
  TraySpec spec_;
  void* icon_ = nullptr;
  void* menu_ = nullptr;
};

}  // namespace qx::platform
