#pragma once

// One-shot timers of the user-interface thread, on a window of that thread: a task runs once
// its delay has passed, through the thread's message loop (also inside a menu's or a message
// box's loop), unless it was cancelled first. Used on that thread only.

#include <windows.h>

#include <chrono>
#include <functional>
#include <map>

namespace qx::platform {

class UiTimers {
 public:
  using Id = UINT_PTR;

  explicit UiTimers(HWND window) : window_(window) {}
  UiTimers(const UiTimers&) = delete;
  UiTimers& operator=(const UiTimers&) = delete;
  ~UiTimers();

  // 0 when the system has no timer left.
  Id start(std::chrono::milliseconds delay, std::function<void()> task);
  // Nothing for an id that fired, was cancelled or is 0.
  void cancel(Id id);
  // The window's WM_TIMER: runs the task of id; false when id is none of ours.
  bool fire(Id id);

 private:
  HWND window_;
  Id next_ = 1;
  std::map<Id, std::function<void()>> pending_;
};

}  // namespace qx::platform
