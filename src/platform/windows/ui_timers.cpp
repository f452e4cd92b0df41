/*
 * Keeps each pending task in a map under a fresh id with a system timer of that id on one window;
 * WM_TIMER hands the id to fire, which kills the timer, drops the entry and runs the task once.
 */
#include "platform/windows/ui_timers.h"

#include <algorithm>
#include <utility>

namespace qx::platform {

UiTimers::~UiTimers() {
  for (const auto& [id, task] : pending_)
    ::KillTimer(window_, id);
}

UiTimers::Id UiTimers::start(std::chrono::milliseconds delay, std::function<void()> task) {
  const Id id = next_++;
  // Clamped to the system's range, so a zero delay still waits the minimum.
  const auto ms = static_cast<UINT>(std::clamp<std::chrono::milliseconds::rep>(
      delay.count(), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM));
  if (!::SetTimer(window_, id, ms, nullptr)) return 0;
  pending_.emplace(id, std::move(task));
  return id;
}

void UiTimers::cancel(Id id) {
  if (pending_.erase(id)) ::KillTimer(window_, id);
}

bool UiTimers::fire(Id id) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  ::KillTimer(window_, id);
  // Out of the map first: the task may start or cancel timers.
  const std::function<void()> task = std::move(it->second);
  pending_.erase(it);
  task();
  return true;
}

}  // namespace qx::platform
