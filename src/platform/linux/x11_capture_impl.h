#pragma once

// The X11 capture's inner state, shared by the file that runs its thread and reads the X
// connection and the file that turns raw motion into reported points.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <atomic>
#include <bitset>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/hook_translation.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_input_capture.h"

namespace qx::platform {
namespace x11_capture {

// A pointer position or step in pixels, not rounded.
struct Point {
  double x = 0;
  double y = 0;
};

inline bool same_pixel(Point a, Point b) {
  return std::lround(a.x) == std::lround(b.x) && std::lround(a.y) == std::lround(b.y);
}

}  // namespace x11_capture

class X11InputCapture::Impl {
 public:
  Impl(std::string display, x11::Connection connection, X11CaptureOptions options);
  ~Impl();

  std::expected<void, PlatformError> start(CaptureSender events);
  void stop();
  void set_swallow(bool on);
  bool swallowing() const { return hub_.swallowing(); }
  std::expected<void, std::string> warp(ScreenPoint to);
  bool lend_input();
  void return_input();
  void read_input(std::chrono::milliseconds timeout);
  std::uint64_t wakeups() const { return wakeups_.load(); }
  std::uint64_t requests_sent();

 private:
  using Clock = std::chrono::steady_clock;
  using Point = x11_capture::Point;

  struct ScrollAxis {
    int number = 0;
    bool vertical = true;
    double increment = 1;
  };
  // Input held back while control changes hands or the session's warp is due.
  struct Held {
    enum class Kind { Motion, Mouse, Key };
    Kind kind = Kind::Motion;
    Point step;
    std::uint32_t message = 0;
    std::uint32_t data = 0;
    core::KeyCode vk = 0;
  };
  // A raw motion of a device whose values may be a point or a step (XTest's, an absolute
  // device's), waiting for the position it led to.
  struct Unresolved {
    int source = 0;
    Point values;
    bool echo = false;
    Point reported_ahead;  // the step already reported for it, taken for a step
  };
  // Such motions while no grab brings their positions: one pointer query settles them all.
  struct Run {
    Point sum;
    Point last;
    int count = 0;
  };

  // Everything below that touches the connection runs under x_mu_.
  std::expected<void, std::string> ensure_connection();
  std::expected<void, std::string> select_events(bool on);
  void load_devices();
  void keep_grab();
  void release_grab();
  void drain_events();
  void handle_event(XEvent& event);
  void on_raw_motion(const XIRawEvent& raw);
  void on_device_motion(const XIDeviceEvent& event);
  void stash_motion(int source, Point values, bool echo);
  void settle_stash();
  void resolve_stash(const Unresolved& motion_of, Point landed, Point before);
  void resolve_run();
  // How raw values that may be a point or a step read against where the pointer landed.
  struct Told {
    Point step;             // the motion they led to
    bool as_point = false;  // a move to that point lands there
    bool as_step = false;   // a move by that step lands there
  };
  Told tell(Point values, Point landed, Point before) const;
  Point clamped(Point p) const;
  bool resync();

  void motion(Point step);
  Point push_on(Point next, Point step) const;
  void mouse_event(std::uint32_t message, std::uint32_t data);
  void key_event(std::uint32_t message, core::KeyCode vk);
  void report_point(ScreenPoint at, std::uint32_t message, std::uint32_t data);
  void hold(Held item);
  bool still_holding();
  void start_holding();
  void flush_held();

  void report_key(unsigned keycode, bool pressed);
  std::optional<core::KeyCode> vk_of(unsigned keycode);
  void take_key_state();
  void report_button(unsigned button, bool pressed);
  void report_scroll(const XIRawEvent& raw);
  bool is_echo(const XIRawEvent& raw, x11::InjectedInput::Kind kind, bool press);

  void run(std::stop_token stop);
  std::optional<int> take_input(int wait_ms);
  // Waits for the server, a wake or `own_fd` (the thread's own), up to `wait_ms` (-1: no limit).
  void wait_for_input(int x_fd, int wait_ms, int own_fd = -1);
  void wake();
  void lose_display();

  const std::string display_name_;
  const X11CaptureOptions options_;
  HookHub hub_;

  std::mutex control_mu_;  // start and stop
  std::jthread thread_;
  std::atomic<bool> thread_ended_{false};
  std::atomic<std::uint64_t> wakeups_{0};
  int wake_fd_ = -1;   // wakes whoever reads the input: the thread, or the borrowers
  int aside_fd_ = -1;  // wakes the thread alone: to stop, or to stand aside
  std::mutex lend_mu_;
  std::condition_variable_any lend_cv_;
  std::atomic<int> lent_{0};  // sessions that read the input on their own threads

  std::mutex x_mu_;
  std::optional<x11::Connection> connection_;
  bool active_ = false;  // events are selected and the thread reads them
  int xi_opcode_ = -1;
  std::vector<int> master_devices_;
  std::unordered_set<int> xtest_devices_;
  std::unordered_set<int> ambiguous_devices_;  // raw motion values may be a point
  // Ambiguous devices whose last told-apart motion was a step: their next small one is
  // reported at once, before the position it led to comes in.
  std::unordered_set<int> stepping_devices_;
  bool grabbed_ = false;
  std::unordered_map<int, std::vector<ScrollAxis>> scroll_axes_;  // by source device
  unsigned num_lock_mask_ = 0;
  std::bitset<256> keys_down_;  // by keycode

  ScreenSize screen_{};
  // Where the server's pointer is: followed from the deltas, the positions the grab brings
  // and the warps, and asked only to settle motion whose values are ambiguous.
  Point real_;
  // What the next reported point is measured from: the real pointer while control is
  // here; while it is on the peer, the last reported point or the warp that followed it.
  Point ref_;
  ScreenPoint reported_{};
  std::uint64_t handed_ = 0;  // events handed to the session so far
  Clock::time_point last_motion_{};
  bool holding_ = false;
  Clock::time_point holding_since_{};
  std::deque<Held> held_;
  std::optional<Unresolved> stash_;
  Run run_;
  std::optional<Point> expected_warp_;    // where our own warp's motion event will land
  std::optional<ScreenPoint> warped_to_;  // a warp on the peer's behalf not yet reported
  struct RawStamp {
    int source = 0;
    Time time = 0;
  };
  std::optional<RawStamp> last_raw_;  // tells a device's motion event from a warp's
};

}  // namespace qx::platform
