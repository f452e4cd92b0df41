#include "shell/window_handlers.h"

namespace qx::shell {

void show_main_window(platform::Shell& shell, bool explain_missing) {
  if (!shell.has_window(kMainWindow)) {
    if (explain_missing) shell.explain_missing_window(kMainWindow);
    return;
  }
  (void)shell.unminimize(kMainWindow);
  (void)shell.show(kMainWindow);
  (void)shell.set_focus(kMainWindow);
}

bool on_main_window_event(platform::Shell& shell, SharedSettings& settings, std::string_view label,
                          platform::WindowEventKind kind) {
  if (kind != platform::WindowEventKind::CloseRequested) return false;
  if (label == kFloatWindow) {
    // The floating window lives as long as the program: closed, it could never be shown
    // again. It is hidden, and the floating-window loop shows it the next time it is wanted.
    (void)shell.hide(kFloatWindow);
    return true;
  }
  if (label != kMainWindow) return false;
  std::string behavior;
  {
    std::lock_guard lock(settings.mu);
    behavior = settings.value.general.close_behavior;
  }
  if (behavior == "quit") {
    // "直接退出应用": the program ends as the tray's quit ends it; without its window it
    // would run on with nothing to show.
    shell.exit(0);
    return false;
  }
  (void)shell.hide(kMainWindow);
  return true;
}

void on_tray_menu_event(platform::Shell& shell, std::string_view item_id) {
  if (item_id == "show") {
    show_main_window(shell);
  } else if (item_id == "quit") {
    shell.exit(0);
  }
}

void on_tray_icon_event(platform::Shell& shell, platform::TrayIconEvent event) {
  if (event == platform::TrayIconEvent::Click) show_main_window(shell);
  if (event == platform::TrayIconEvent::MenuClick) show_main_window(shell, false);
}

}  // namespace qx::shell
