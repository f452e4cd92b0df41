#pragma once

// A shell without a display: windows are records of their state, the tray is kept as it was
// built, events are collected, and commands are handed to the program on the caller's thread.
// The program runs on it when no display is available; tests drive it like a user would
// (invoke a command, minimise or close a window, click the tray).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>

#include "platform/command_gate.h"
#include "platform/shell_api.h"

namespace qx::platform {

class HeadlessShell : public Shell {
 public:
  struct WindowState {
    WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    WindowPosition position;
    WindowSize size;  // physical pixels
    std::optional<WorkArea> monitor;
  };
  struct EmittedEvent {
    std::string event;
    std::string payload;
  };

  explicit HeadlessShell(ShellConfig config);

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
  void exit(int code) override;
  ShellResult<int> run(ShellHooks hooks) override;

  // What a page would do: calls the command hook and waits for the resolver. Works once
  // run() has taken the hooks.
  CommandOutcome invoke(std::string_view name, std::string args_json = "{}",
                        std::string_view window = "main");
  // What a page of window would ask of the shell's built-in services, checked against the
  // capabilities like a real page's call: a window action ("minimize", "close", "show",
  // "hide", "unminimize", "setFocus", ...) on target, or with service "event" and action
  // "emitTo" the event name in target, sent to the pages.
  ShellResult<void> page_call(std::string_view window, std::string_view service,
                              std::string_view action, std::string_view target);
  // What the user would do.
  void minimize(std::string_view label);
  // Asks the window-event hook; a close that is not cancelled removes the window.
  void request_close(std::string_view label);
  void click_tray(TrayIconEvent event);
  void choose_tray_item(std::string_view id);

  // Until run() has started (setup done); false when the limit passed.
  bool wait_until_running(std::chrono::milliseconds limit);
  std::optional<WindowState> window(std::string_view label) const;
  void set_monitor(std::string_view label, std::optional<WorkArea> area);
  void set_primary_work_area(std::optional<WorkArea> area);
  std::optional<TrayMenuItem> tray_item(std::size_t index) const;
  std::optional<std::string> tray_tooltip() const;
  std::vector<EmittedEvent> events() const;
  std::optional<int> exit_code() const;

 private:
  ShellResult<WindowState*> find(std::string_view label);
  template <class F>
  auto on_window(std::string_view label, F f) -> ShellResult<std::invoke_result_t<F, WindowState*>>;

  const ShellConfig config_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, WindowState, std::less<>> windows_;
  std::optional<WorkArea> primary_{WorkArea{0, 0, 1920, 1040}};
  std::optional<TraySpec> tray_;
  std::vector<EmittedEvent> events_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  bool running_ = false;
  ShellHooks hooks_;
  CommandGate commands_;
};

}  // namespace qx::platform
