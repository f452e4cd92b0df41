#pragma once

// The desktop shell on Linux: one GTK window with a WebKitGTK view per window definition, the
// pages served from the embedded files through the "qx" URI scheme, the page-side API that the
// page bridge looks for, and a GtkStatusIcon for the tray. Every GTK call runs on the thread
// that called run(); requests from other threads are carried there and waited for. Page
// commands are handed to the program on worker threads, so a slow command never freezes the
// windows.

#include <memory>

#include "platform/shell_api.h"

namespace qx::platform {

class GtkShell : public Shell {
 public:
  explicit GtkShell(ShellConfig config);
  ~GtkShell() override;

  // Whether GTK can open a display here; call before constructing a GtkShell.
  static bool display_available();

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
  ShellResult<void> create_tray(TraySpec spec) override;
  void emit(std::string_view event, std::string payload_json) override;
  void post(std::function<void()> task) override;
  void call_on_ui(const std::function<void()>& f) override;
  void exit(int code) override;
  ShellResult<int> run(ShellHooks hooks) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::platform
