#pragma once

// What the close button of the main window, the tray menu and the tray icon do.

#include <string_view>

#include "platform/shell_api.h"
#include "shell/app_state.h"

namespace qx::shell {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kFloatWindow = "float";

// Restores, shows and focuses window "main"; failures are ignored. A window that could not be
// made (no web-view runtime, say) has the shell say why, unless explain_missing is false;
// otherwise the user would see nothing happen.
void show_main_window(platform::Shell& shell, bool explain_missing = true);

// The window-event hook: a close request of window "main" hides it in the tray unless
// general.close_behavior is exactly "quit", which ends the program as the tray's quit does.
// A close request of window "float" hides it. Gives true when the close is cancelled.
bool on_main_window_event(platform::Shell& shell, SharedSettings& settings, std::string_view label,
                          platform::WindowEventKind kind);

// "show" brings the main window back (or has the shell say why there is none), "quit" ends
// the program with code 0.
void on_tray_menu_event(platform::Shell& shell, std::string_view item_id);

// Every click on the icon, whatever the button, brings the main window back. A click of the
// button that opens the menu does not have the shell say why there is none: a message box
// would stand in the menu's way.
void on_tray_icon_event(platform::Shell& shell, platform::TrayIconEvent event);

}  // namespace qx::shell
