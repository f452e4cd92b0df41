#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qx::platform::x11 {

// One thing the sink asked XTest to do, in the values the raw event of its echo carries:
// pixels of the root window for a move to a point, the step for a relative move, the button
// number or the keycode.
struct InjectedInput {
  enum class Kind { MoveTo, MoveBy, Button, Key };
  Kind kind = Kind::MoveTo;
  int x = 0;  // MoveTo/MoveBy; button number or keycode otherwise
  int y = 0;
  bool press = false;  // Button/Key
  friend bool operator==(const InjectedInput&, const InjectedInput&) = default;
};

// What this program injected on a peer's behalf and the capture has not yet seen come back.
// The sink records each action before XTest gets it; the capture takes the echo out when its
// raw event arrives, so that injected input never moves this machine's own crossing while
// input from anyone else (a user, another program driving the display with XTest) is still
// seen. Records the capture never meets (none running, an event the server dropped) go
// after `keep`, and at most `limit` are kept. Shared by one display's sink and capture.
class InjectedInputLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InjectedInputLog(std::chrono::milliseconds keep = std::chrono::seconds(1),
                            std::size_t limit = 4096)
      : keep_(keep), limit_(limit) {}

  void record(const InjectedInput& input);
  // The oldest record that a motion with these raw values echoes (a move to that point or
  // by that step), taken out; none when the motion is nobody's echo.
  std::optional<InjectedInput> take_motion(double x, double y);
  // Whether a button or key event is the echo of a record, which is then taken out.
  bool take(InjectedInput::Kind kind, int detail, bool press);
  std::size_t size() const;

 private:
  struct Entry {
    InjectedInput input;
    Clock::time_point at;
  };
  template <typename Match>
  std::optional<InjectedInput> take_first(Match match);

  const std::chrono::milliseconds keep_;
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
};

}  // namespace qx::platform::x11
