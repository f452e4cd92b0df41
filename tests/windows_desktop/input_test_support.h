#pragma once

// What the input tests of this suite share: readable captured events, a raw low-level hook of
// the test's own that records the Windows event records as they are (flags, wheel data, the
// point), and a window that records the input messages it receives.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/input_capture.h"
#include "platform/input_sink.h"
#include "support/eventually.h"
#include "support/print_captured_event.h"

namespace qx::test::input {

inline constexpr std::chrono::seconds kInputWait{5};  // an upper bound: waits end on arrival

// Up to `count` events, as they arrive within kInputWait.
std::vector<platform::CapturedEvent> receive(platform::CaptureReceiver& events, std::size_t count);
// The events that arrive before a marker key that this call sends (F24 pressed and released):
// every event of input that went in earlier comes before it.
std::vector<platform::CapturedEvent> until_marker(platform::CaptureReceiver& events);

// One record as a low-level hook receives it.
struct RawHookEvent {
  bool keyboard = false;
  std::uint32_t message = 0;
  std::uint32_t vk = 0;     // keyboard
  std::uint32_t flags = 0;  // LLKHF_* or LLMHF_*
  POINT point{};            // mouse
  std::int16_t data = 0;    // mouse: the signed upper half of mouseData
  friend bool operator==(const RawHookEvent& a, const RawHookEvent& b) {
    return a.keyboard == b.keyboard && a.message == b.message && a.vk == b.vk &&
           a.flags == b.flags && a.point.x == b.point.x && a.point.y == b.point.y &&
           a.data == b.data;
  }
};
void PrintTo(const RawHookEvent& event, std::ostream* out);

// Both low-level hooks on a thread of their own, recording every record they are called with
// and passing it on.
class RawHookRecorder {
 public:
  RawHookRecorder();
  ~RawHookRecorder();
  bool installed() const { return installed_; }
  // Everything recorded before a marker key that this call sends (F24 pressed and released),
  // which the hooks see after all input that went in before it.
  std::vector<RawHookEvent> until_marker();

 private:
  std::thread thread_;
  DWORD thread_id_ = 0;
  bool installed_ = false;
};

// A visible top-level window of the test, on its own thread, that records the keyboard and
// mouse messages it receives (message id and, for the mouse, the client point).
class RecordingWindow {
 public:
  struct Received {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
  };

  RecordingWindow(int x, int y, int width, int height);
  ~RecordingWindow();
  HWND handle() const { return hwnd_; }
  // Brings the window to the front with the keyboard focus; false when the desktop refuses.
  bool focus();
  std::vector<Received> received();
  void clear();
  // Waits until the window's thread has handled everything posted to it so far.
  void settle();

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  std::thread thread_;
  HWND hwnd_ = nullptr;
  std::mutex mu_;
  std::vector<Received> received_;
};

// Sends records through SendInput, one call for all, as the user's input (without the mark of
// this program's own injection); true when every one went in.
bool send_inputs(std::initializer_list<platform::SyntheticInput> inputs);
// An absolute move to the pixel (x, y) of the primary screen.
platform::SyntheticInput move_to(int x, int y);
platform::SyntheticInput key(std::uint16_t vk, bool pressed);

// Whether GetAsyncKeyState shows the key or button down.
bool down(int vk);
// Every virtual key and mouse button that GetAsyncKeyState shows down.
std::vector<int> keys_down();

}  // namespace qx::test::input
