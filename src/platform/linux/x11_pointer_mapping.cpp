/*
 * Converts between Windows-style mouse records and X pointer input in both directions. Going in, X
 * button numbers and scroll valuator deltas become the hook calls that the shared hook translation
 * expects. Going out, one SendInput-level mouse record becomes an ordered list of pointer actions
 * for XTest. Wheel amounts left over from a record are kept in a caller-owned remainder per axis,
 * so the caller must pass the same remainder to every record of one sink.
 */
#include "platform/linux/x11_pointer_mapping.h"

#include <algorithm>
#include <cmath>

#include "platform/hook_translation.h"

namespace qx::platform::x11 {
namespace {

// X core buttons 4 to 7 are wheel steps and 8 and 9 the side buttons; kNotch is one wheel notch in
// the wheel message's units.
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;
constexpr unsigned kWheelLeft = 6;
constexpr unsigned kWheelRight = 7;
constexpr unsigned kBack = 8;
constexpr unsigned kForward = 9;
constexpr std::int32_t kNotch = 120;

// Keeps the low 16 bits of the signed value and moves them to the high word, where wheel and
// side-button data travel: -120 becomes 0xFF88, so the result is 0xFF880000.
std::uint32_t high_word(std::int32_t value) {
  return static_cast<std::uint32_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(value)))
         << 16;
}

// Normalised 0..65535 back to a pixel of an axis of `size` pixels.
int to_pixel(std::int32_t normalised, std::uint32_t size) {
  if (size <= 1) return 0;
  // On a 1920-pixel axis, 65535 gives 1919 and 32768 gives round(959.51) = 960; the clamp keeps
  // the result on the screen for any input.
  const double pixel = std::round(normalised * (size - 1.0) / 65535.0);
  return static_cast<int>(std::clamp(pixel, 0.0, size - 1.0));
}

// Adds `amount` to the remainder and returns how many whole notches are due, signed. A
// change of direction drops what was left over from the other one, and what lies beyond the
// most one record may turn is dropped.
int take_notches(std::int32_t& remainder, std::int32_t amount) {
  if ((remainder > 0 && amount < 0) || (remainder < 0 && amount > 0)) remainder = 0;
  const std::int64_t total = static_cast<std::int64_t>(remainder) + amount;
  // Division truncates toward zero, so the remainder keeps the sign: remainder 100 plus 50 gives
  // one notch and 30 left; -150 in total gives -1 and -30 left.
  const std::int64_t notches = total / kNotch;
  if (notches > kMaxWheelNotches || notches < -kMaxWheelNotches) {
    remainder = 0;
    return notches > 0 ? kMaxWheelNotches : -kMaxWheelNotches;
  }
  remainder = static_cast<std::int32_t>(total - notches * kNotch);
  return static_cast<int>(notches);
}

void add_clicks(std::vector<PointerAction>& actions, int notches, unsigned positive,
                unsigned negative) {
  const unsigned button = notches > 0 ? positive : negative;
  for (int i = 0; i < std::abs(notches); ++i) {
    // Each notch is a full press and release of the wheel button, in that order.
    actions.push_back({PointerAction::Kind::Button, 0, 0, button, true});
    actions.push_back({PointerAction::Kind::Button, 0, 0, button, false});
  }
}

}  // namespace

std::optional<HookMouseCall> hook_call_for_button(unsigned x_button, bool pressed) {
  switch (x_button) {
    case 1:
      return HookMouseCall{pressed ? kWmLButtonDown : kWmLButtonUp, 0};
    case 2:
      return HookMouseCall{pressed ? kWmMButtonDown : kWmMButtonUp, 0};
    case 3:
      return HookMouseCall{pressed ? kWmRButtonDown : kWmRButtonUp, 0};
    case kBack:
    case kForward:
      // The side button's number goes in the high word: 1 for back, 2 for forward.
      return HookMouseCall{pressed ? kWmXButtonDown : kWmXButtonUp,
                           high_word(x_button == kBack ? 1 : 2)};
    default:
      break;
  }
  // A wheel step arrives as a press and a release of the same button; one notch each.
  if (!pressed) return std::nullopt;
  switch (x_button) {
    case kWheelUp:
      return HookMouseCall{kWmMouseWheel, high_word(kNotch)};
    case kWheelDown:
      return HookMouseCall{kWmMouseWheel, high_word(-kNotch)};
    case kWheelLeft:
      return HookMouseCall{kWmMouseHWheel, high_word(-kNotch)};
    case kWheelRight:
      return HookMouseCall{kWmMouseHWheel, high_word(kNotch)};
    default:
      return std::nullopt;
  }
}

std::optional<HookMouseCall> hook_call_for_scroll(double delta, double increment, bool vertical) {
  // A zero increment would divide by zero, so no call is made for it.
  if (increment == 0 || !std::isfinite(delta) || !std::isfinite(increment)) return std::nullopt;
  // X counts downwards as positive, the wheel message counts upwards (away from the user).
  const double units = delta / increment * (vertical ? -kNotch : kNotch);
  // The amount is clamped to 16 bits because high_word keeps only those; a delta equal to one
  // increment on the vertical axis gives -120, one notch down.
  const double amount = std::clamp(std::round(units), -32768.0, 32767.0);
  if (amount == 0) return std::nullopt;
  return HookMouseCall{vertical ? kWmMouseWheel : kWmMouseHWheel,
                       high_word(static_cast<std::int32_t>(amount))};
}

std::vector<PointerAction> pointer_actions(const MouseInput& input, ScreenSize screen,
                                           WheelRemainder& remainder) {
  std::vector<PointerAction> actions;
  const std::uint32_t flags = input.flags;
  if (flags & kMouseMove) {
    // Only absolute moves use the screen size; a relative move passes the deltas as they are.
    if (flags & kMouseAbsolute) {
      actions.push_back({PointerAction::Kind::MoveTo, to_pixel(input.dx, screen.width),
                         to_pixel(input.dy, screen.height)});
    } else {
      actions.push_back({PointerAction::Kind::MoveBy, input.dx, input.dy});
    }
  }
  struct ButtonFlag {
    std::uint32_t flag;
    unsigned button;
    bool press;
  };
  static constexpr ButtonFlag kButtons[] = {
      {kMouseLeftDown, 1, true}, {kMouseLeftUp, 1, false},    {kMouseRightDown, 3, true},
      {kMouseRightUp, 3, false}, {kMouseMiddleDown, 2, true}, {kMouseMiddleUp, 2, false},
  };
  // Actions follow the table's order, so a record setting both left down and left up presses
  // before it releases.
  for (const auto& b : kButtons) {
    if (flags & b.flag) actions.push_back({PointerAction::Kind::Button, 0, 0, b.button, b.press});
  }
  if (flags & (kMouseXDown | kMouseXUp)) {
    // The side button travels as its number, 1 (back) or 2 (forward).
    const unsigned button = input.mouse_data == 1 ? kBack : input.mouse_data == 2 ? kForward : 0;
    if (button != 0) {
      if (flags & kMouseXDown) actions.push_back({PointerAction::Kind::Button, 0, 0, button, true});
      if (flags & kMouseXUp) actions.push_back({PointerAction::Kind::Button, 0, 0, button, false});
    }
  }
  if (flags & kMouseWheel) {
    // mouse_data is the signed wheel amount: positive turns vertically up (button 4) and
    // horizontally right (button 7).
    add_clicks(actions, take_notches(remainder.vertical, input.mouse_data), kWheelUp, kWheelDown);
  }
  if (flags & kMouseHWheel) {
    add_clicks(actions, take_notches(remainder.horizontal, input.mouse_data), kWheelRight,
               kWheelLeft);
  }
  return actions;
}

}  // namespace qx::platform::x11
