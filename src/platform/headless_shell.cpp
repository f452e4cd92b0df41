/*
 * Runs the shell without a display. Windows are records keyed by label, the tray spec is kept,
 * emitted events are logged, and run() serves posted tasks on the calling thread until exit(). All
 * state is under mu_, and wake_ signals new tasks, an exit and the start of the loop. Tests drive
 * the shell through invoke, page_call, request_close and the tray clicks, and read it back through
 * window, events and exit_code. Every handler copies its callback under the lock and calls it
 * outside, so callbacks may call back into the shell.
 */
#include "platform/headless_shell.h"

#include <fmt/format.h>

#include <future>

#include "platform/shell_capability.h"

namespace qx::platform {

HeadlessShell::HeadlessShell(ShellConfig config) : config_(std::move(config)) {
  // Each window starts on primary_ as it is at construction. With a repeated label, emplace keeps
  // the first window.
  for (const WindowSpec& spec : config_.windows) {
    WindowState state;
    state.spec = spec;
    state.visible = spec.visible;
    state.size = {spec.width, spec.height};
    state.monitor = primary_;
    windows_.emplace(spec.label, std::move(state));
  }
}

// Takes no lock itself, so callers must hold mu_. The pointer stays valid only until that window
// is erased.
ShellResult<HeadlessShell::WindowState*> HeadlessShell::find(std::string_view label) {
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(fmt::format("window not found: {}", label));
  return &it->second;
}

// Wraps find(): a missing label becomes the "window not found" error, and a function returning
// void becomes a ShellResult<void>.
template <class F>
auto HeadlessShell::on_window(std::string_view label, F f)
    -> ShellResult<std::invoke_result_t<F, WindowState*>> {
  auto w = find(label);
  if (!w) return std::unexpected(w.error());
  if constexpr (std::is_void_v<std::invoke_result_t<F, WindowState*>>) {
    f(*w);
    return {};
  } else {
    return f(*w);
  }
}

bool HeadlessShell::has_window(std::string_view label) {
  std::lock_guard lock(mu_);
  return windows_.contains(label);
}

ShellResult<bool> HeadlessShell::is_minimized(std::string_view label) {
  std::lock_guard lock(mu_);
  return on_window(label, [](WindowState* w) { return w->minimized; });
}

ShellResult<bool> HeadlessShell::is_visible(std::string_view label) {
  std::lock_guard lock(mu_);
  return on_window(label, [](WindowState* w) { return w->visible; });
}

ShellResult<std::optional<WorkArea>> HeadlessShell::monitor_work_area(std::string_view label) {
  std::lock_guard lock(mu_);
  return on_window(label, [](WindowState* w) { return w->monitor; });
}

ShellResult<WorkArea> HeadlessShell::primary_work_area() {
  std::lock_guard lock(mu_);
  if (!primary_) return std::unexpected(std::string("no primary monitor"));
  return *primary_;
}

ShellResult<WindowSize> HeadlessShell::outer_size(std::string_view label) {
  std::lock_guard lock(mu_);
  return on_window(label, [](WindowState* w) { return w->size; });
}

ShellResult<void> HeadlessShell::move_window(std::string_view label, WindowPosition position) {
  std::lock_guard lock(mu_);
  return on_window(label, [&](WindowState* w) { w->position = position; });
}

ShellResult<void> HeadlessShell::show(std::string_view label) {
  std::lock_guard lock(mu_);
  return on_window(label, [](WindowState* w) { w->visible = true; });
}

ShellResult<void> HeadlessShell::hide(std::string_view label) {
  std::lock_guard lock(mu_);
  // A hidden window also loses focus.
  return on_window(label, [](WindowState* w) {
    w->visible = false;
    w->focused = false;
  });
}

ShellResult<void> HeadlessShell::unminimize(std::string_view label) {
  std::lock_guard lock(mu_);
  return on_window(label, [](WindowState* w) { w->minimized = false; });
}

ShellResult<void> HeadlessShell::set_focus(std::string_view label) {
  std::lock_guard lock(mu_);
  return on_window(label, [&](WindowState* w) {
    // At most one window is focused: all others are cleared first.
    for (auto& [name, other] : windows_)
      other.focused = false;
    w->focused = true;
  });
}

std::optional<RgbaImage> HeadlessShell::decode_png(std::span<const std::uint8_t> /*png*/) {
  // Nothing is drawn without a display: the tray gets the program's fallback image.
  return std::nullopt;
}

ShellResult<void> HeadlessShell::create_tray(TraySpec spec) {
  std::lock_guard lock(mu_);
  tray_ = std::move(spec);
  return {};
}

void HeadlessShell::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(event), std::move(payload_json)});
}

void HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void HeadlessShell::exit(int code) {
  {
    std::lock_guard lock(mu_);
    // The first exit code wins; later calls only wake the loop again.
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_all();
}

ShellResult<int> HeadlessShell::run(ShellHooks hooks) {
  {
    std::lock_guard lock(mu_);
    hooks_ = std::move(hooks);
  }
  // The command channel is opened before setup and closed again if setup fails or once the loop
  // ends.
  commands_.open(hooks_.on_command);
  if (hooks_.setup) {
    if (auto ready = hooks_.setup(); !ready) {
      commands_.close();
      return std::unexpected(ready.error());
    }
  }
  std::unique_lock lock(mu_);
  // Set only after setup succeeded, waking wait_until_running.
  running_ = true;
  wake_.notify_all();
  for (;;) {
    // An exit is checked before tasks, so tasks still queued when exit() is called are never run.
    wake_.wait(lock, [&] { return exit_code_.has_value() || !tasks_.empty(); });
    if (exit_code_) {
      const int code = *exit_code_;
      lock.unlock();
      commands_.close();
      return code;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    // Runs unlocked so the task may post, emit or exit.
    task();
    lock.lock();
  }
}

bool HeadlessShell::wait_until_running(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // False when the limit passes first, which includes a run whose setup failed.
  return wake_.wait_for(lock, limit, [&] { return running_; });
}

CommandOutcome HeadlessShell::invoke(std::string_view name, std::string args_json,
                                     std::string_view window) {
  // Shared so that copies of the callback keep the promise alive; invoke blocks until the
  // command's callback gives an outcome.
  auto done = std::make_shared<std::promise<CommandOutcome>>();
  CommandCall call{std::string(window), std::string(name), std::move(args_json),
                   [done](CommandOutcome outcome) { done->set_value(std::move(outcome)); }};
  auto reply = done->get_future();
  commands_.hand_over(call);
  return reply.get();
}

ShellResult<void> HeadlessShell::page_call(std::string_view window, std::string_view service,
                                           std::string_view action, std::string_view target) {
  // The capability check comes first, and its refusal is returned as it is.
  if (auto allowed = check_page_request(config_.capabilities, window, service, action, target);
      !allowed) {
    return allowed;
  }
  // Any request to the event service emits the target as the event name with a payload of null,
  // whatever the action.
  if (service == "event") {
    emit(target, "null");
    return {};
  }
  if (action == "close") {
    // Succeeds once the window exists, even when the close handler keeps the window open.
    if (!has_window(target)) return std::unexpected(fmt::format("window not found: {}", target));
    request_close(target);
    return {};
  }
  if (action == "minimize") {
    std::lock_guard lock(mu_);
    return on_window(target, [](WindowState* w) { w->minimized = true; });
  }
  if (action == "show") return show(target);
  if (action == "hide") return hide(target);
  if (action == "unminimize") return unminimize(target);
  if (action == "setFocus") return set_focus(target);
  // These are accepted for an existing window but change nothing.
  if (action == "startDragging" || action == "toggleMaximize") {
    std::lock_guard lock(mu_);
    return on_window(target, [](WindowState*) {});
  }
  return std::unexpected(fmt::format("unknown window action: {}", action));
}

// Unlike page_call's minimize, an unknown label is silently ignored.
void HeadlessShell::minimize(std::string_view label) {
  std::lock_guard lock(mu_);
  if (auto w = find(label)) (*w)->minimized = true;
}

void HeadlessShell::request_close(std::string_view label) {
  std::function<bool(std::string_view, WindowEventKind)> handler;
  {
    std::lock_guard lock(mu_);
    handler = hooks_.on_window_event;
  }
  // A handler that returns true keeps the window; otherwise the window record is removed.
  if (handler && handler(label, WindowEventKind::CloseRequested)) return;
  std::lock_guard lock(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
}

void HeadlessShell::click_tray(TrayIconEvent event) {
  std::function<void(TrayIconEvent)> handler;
  {
    std::lock_guard lock(mu_);
    if (tray_) handler = tray_->on_icon;
  }
  // Without a tray or a handler the click does nothing.
  if (handler) handler(event);
}

void HeadlessShell::choose_tray_item(std::string_view id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mu_);
    if (tray_) handler = tray_->on_menu;
  }
  if (handler) handler(id);
}

std::optional<HeadlessShell::WindowState> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  // Returns a copy, so later changes to the window do not show in it.
  return it->second;
}

void HeadlessShell::set_monitor(std::string_view label, std::optional<WorkArea> area) {
  std::lock_guard lock(mu_);
  if (auto w = find(label)) (*w)->monitor = area;
}

void HeadlessShell::set_primary_work_area(std::optional<WorkArea> area) {
  std::lock_guard lock(mu_);
  primary_ = area;
}

std::optional<TrayMenuItem> HeadlessShell::tray_item(std::size_t index) const {
  std::lock_guard lock(mu_);
  // An index past the menu, or no tray at all, gives nothing.
  if (!tray_ || index >= tray_->menu.size()) return std::nullopt;
  return tray_->menu[index];
}

std::optional<std::string> HeadlessShell::tray_tooltip() const {
  std::lock_guard lock(mu_);
  if (!tray_) return std::nullopt;
  return tray_->tooltip;
}

std::vector<HeadlessShell::EmittedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mu_);
  return exit_code_;
}

}  // namespace qx::platform
