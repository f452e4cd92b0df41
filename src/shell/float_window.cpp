#include "shell/float_window.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "shell/window_handlers.h"

namespace qx::shell {
namespace {

bool float_wanted(platform::Shell& shell, bool switch_on) {
  if (!switch_on) return false;
  if (shell.is_minimized(kMainWindow).value_or(false)) return true;
  const auto visible = shell.is_visible(kMainWindow);
  return visible && !*visible;
}

void place_and_show(platform::Shell& shell) {
  const bool has_float = shell.has_window(kFloatWindow);
  std::optional<platform::WorkArea> area;
  if (shell.has_window(kMainWindow)) {
    if (auto monitor = shell.monitor_work_area(kMainWindow); monitor && *monitor) area = **monitor;
  }
  if (!area) {
    if (auto primary = shell.primary_work_area()) area = *primary;
  }
  if (area && has_float) {
    // Its size on that monitor: one of another DPI gives it another size once it is there.
    if (const auto size = shell.outer_size_on(kFloatWindow, *area)) {
      (void)shell.move_window(kFloatWindow, float_window_position(*area, *size));
    }
  }
  (void)shell.show(kFloatWindow);
}

}  // namespace

platform::WindowPosition float_window_position(const platform::WorkArea& area,
                                               const platform::WindowSize& size) {
  return {std::max(area.x, area.x + area.width - size.width - kFloatMargin),
          std::max(area.y, area.y + area.height - size.height - kFloatMargin)};
}

void float_window_pass(platform::Shell& shell, SharedSettings& settings, bool& shown) {
  // The switch is copied before the pass goes to the event loop, so that loop never waits for
  // the settings lock.
  bool switch_on = false;
  {
    std::lock_guard lock(settings.mu);
    switch_on = settings.value.appearance.float_window;
  }
  // Every question and action of the pass in one trip to the event loop: a pass then wakes
  // it once, not five times.
  shell.call_on_ui([&] {
    if (!shell.has_window(kMainWindow) || !shell.has_window(kFloatWindow)) return;
    const bool wanted = float_wanted(shell, switch_on);
    if (wanted && !shown) {
      place_and_show(shell);
      shown = true;
    } else if (!wanted && shown) {
      (void)shell.hide(kFloatWindow);
      shown = false;
    }
  });
}

void float_window_loop(platform::Shell& shell, SharedSettings& settings,
                       std::chrono::milliseconds period, std::stop_token stop) {
  bool shown = false;
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    float_window_pass(shell, settings, shown);
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, period, [] { return false; });
  }
}

}  // namespace qx::shell
