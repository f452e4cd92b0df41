#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/input_sink.h"
#include "platform/screen.h"

// How X pointer buttons, scrolling and XTest actions line up with the Windows mouse-hook
// messages and SendInput records that the rest of the program speaks. Pure, so that both
// directions are tested without a display.
namespace qx::platform::x11 {

// A mouse-hook call: the message id and the data word (wheel amount or X-button number in
// the signed upper half).
struct HookMouseCall {
  std::uint32_t message = 0;
  std::uint32_t data = 0;
  friend bool operator==(const HookMouseCall&, const HookMouseCall&) = default;
};

// X buttons 1 to 3 are left, middle and right; 4 to 7 are wheel steps (up, down, left,
// right) and count only when pressed; 8 and 9 are the back and forward side buttons. Other
// buttons have no hook message.
std::optional<HookMouseCall> hook_call_for_button(unsigned x_button, bool pressed);

// A smooth-scrolling valuator's change as a wheel message. `increment` is the valuator
// change of one scroll unit downwards or to the right; the hooks count a notch forward (up)
// or to the right as +120. None when the change rounds to nothing.
std::optional<HookMouseCall> hook_call_for_scroll(double delta, double increment, bool vertical);

// One thing XTest is asked to do.
struct PointerAction {
  enum class Kind { MoveTo, MoveBy, Button };
  Kind kind = Kind::MoveTo;
  int x = 0;  // MoveTo: pixels on the root window; MoveBy: a relative step
  int y = 0;
  unsigned button = 0;  // Button: X button number
  bool press = false;
  friend bool operator==(const PointerAction&, const PointerAction&) = default;
};

// The most wheel notches one record turns into clicks. A real wheel sends one or a few per
// event; a peer asking for millions would keep the display busy for minutes.
inline constexpr int kMaxWheelNotches = 100;

// Wheel amounts smaller than a notch, kept until they add up to one.
struct WheelRemainder {
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
};

// The XTest actions for one mouse record: the move first (absolute coordinates 0..65535
// become pixels of `screen`), then buttons, then the wheel as clicks of buttons 4 to 7, at
// most kMaxWheelNotches each way.
std::vector<PointerAction> pointer_actions(const MouseInput& input, ScreenSize screen,
                                           WheelRemainder& remainder);

}  // namespace qx::platform::x11
