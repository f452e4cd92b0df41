/*
 * Checks how X pointer input becomes hook calls and how recorded mouse input becomes XTest pointer
 * actions. Button numbers and smooth-scroll values go through hook_call_for_button and
 * hook_call_for_scroll. MouseInput records go through pointer_actions, which takes the screen size
 * and a WheelRemainder that carries partial wheel turns from one call to the next on the same
 * remainder.
 */
#include "platform/linux/x11_pointer_mapping.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/hook_translation.h"

namespace qx::platform::x11 {
namespace {

// Places v, read as a signed 16-bit value, in the upper half of a 32-bit word, which is where the
// expected wheel deltas and side-button numbers sit. For example, high(-120) is 0xFF88 << 16,
// which is 0xFF880000.
constexpr std::uint32_t high(int v) {
  return static_cast<std::uint32_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(v))) << 16;
}

TEST(X11PointerMapping, ButtonsBecomeHookCalls) {
  struct Case {
    unsigned button;
    bool pressed;
    std::optional<HookMouseCall> call;
  };
  // Buttons 4 and 5 are vertical wheel steps and 6 and 7 are horizontal ones, each press worth one
  // notch of 120. Buttons 8 and 9 are side buttons 1 and 2, and button 10 maps to nothing.
  const Case cases[] = {
      {1, true, HookMouseCall{kWmLButtonDown, 0}},
      {1, false, HookMouseCall{kWmLButtonUp, 0}},
      {2, true, HookMouseCall{kWmMButtonDown, 0}},
      {3, false, HookMouseCall{kWmRButtonUp, 0}},
      {4, true, HookMouseCall{kWmMouseWheel, high(120)}},
      {5, true, HookMouseCall{kWmMouseWheel, high(-120)}},
      {6, true, HookMouseCall{kWmMouseHWheel, high(-120)}},
      {7, true, HookMouseCall{kWmMouseHWheel, high(120)}},
      {4, false, std::nullopt},  // the release of a wheel step is no second notch
      {7, false, std::nullopt},
      {8, true, HookMouseCall{kWmXButtonDown, high(1)}},
      {9, false, HookMouseCall{kWmXButtonUp, high(2)}},
      {10, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "button " << c.button << " pressed " << c.pressed);
    EXPECT_EQ(hook_call_for_button(c.button, c.pressed), c.call);
  }
}

TEST(X11PointerMapping, SmoothScrollingKeepsTheWheelSigns) {
  // X counts down and right as positive; the wheel message counts up and right.
  EXPECT_EQ(hook_call_for_scroll(15, 15, true), (HookMouseCall{kWmMouseWheel, high(-120)}));
  // The value is divided by the increment and scaled to 120 per increment, with the sign flipped
  // for vertical scrolling. Here -7.5 / 15 gives -0.5 notch, which becomes +60, meaning up.
  EXPECT_EQ(hook_call_for_scroll(-7.5, 15, true), (HookMouseCall{kWmMouseWheel, high(60)}));
  EXPECT_EQ(hook_call_for_scroll(1, -1, true), (HookMouseCall{kWmMouseWheel, high(120)}))
      << "a negative increment turns the direction round";
  EXPECT_EQ(hook_call_for_scroll(30, 15, false), (HookMouseCall{kWmMouseHWheel, high(240)}));
  // The first call asks for far less than one unit, and a zero increment gives no ratio at all, so
  // neither produces a call.
  EXPECT_EQ(hook_call_for_scroll(0.001, 15, true), std::nullopt);
  EXPECT_EQ(hook_call_for_scroll(5, 0, true), std::nullopt);
  // An enormous delta saturates at the lowest 16-bit value instead of wrapping around.
  EXPECT_EQ(hook_call_for_scroll(1e9, 1, true), (HookMouseCall{kWmMouseWheel, high(-32768)}));
}

using Kind = PointerAction::Kind;

PointerAction click(unsigned button, bool press) {
  return {Kind::Button, 0, 0, button, press};
}

TEST(X11PointerMapping, RecordsBecomeXTestActions) {
  struct Case {
    std::string_view name;
    MouseInput input;
    std::vector<PointerAction> actions;
  };
  const ScreenSize screen{1920, 1080};
  // The absolute expectations fit a scale from 0..65535 onto 0..size-1. So 65535 gives 1919, and
  // 32785 × 1919 / 65535 ≈ 960.01 gives pixel 960.
  const Case cases[] = {
      {"absolute corner", {0, 0, 0, kMouseMove | kMouseAbsolute}, {{Kind::MoveTo, 0, 0}}},
      {"absolute far corner",
       {65535, 65535, 0, kMouseMove | kMouseAbsolute},
       {{Kind::MoveTo, 1919, 1079}}},
      {"absolute pixel 960, 540 comes back exactly",
       {32785, 32798, 0, kMouseMove | kMouseAbsolute},
       {{Kind::MoveTo, 960, 540}}},
      {"relative", {-5, 7, 0, kMouseMove}, {{Kind::MoveBy, -5, 7}}},
      {"left down", {0, 0, 0, kMouseLeftDown}, {click(1, true)}},
      {"right up", {0, 0, 0, kMouseRightUp}, {click(3, false)}},
      {"middle down", {0, 0, 0, kMouseMiddleDown}, {click(2, true)}},
      {"first side button", {0, 0, 1, kMouseXDown}, {click(8, true)}},
      {"second side button", {0, 0, 2, kMouseXUp}, {click(9, false)}},
      {"unknown side button", {0, 0, 3, kMouseXDown}, {}},
      {"two notches up",
       {0, 0, 240, kMouseWheel},
       {click(4, true), click(4, false), click(4, true), click(4, false)}},
      {"one notch down", {0, 0, -120, kMouseWheel}, {click(5, true), click(5, false)}},
      {"right", {0, 0, 120, kMouseHWheel}, {click(7, true), click(7, false)}},
      {"left", {0, 0, -120, kMouseHWheel}, {click(6, true), click(6, false)}},
      {"move then press",
       {0, 0, 0, kMouseMove | kMouseAbsolute | kMouseLeftDown},
       {{Kind::MoveTo, 0, 0}, click(1, true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WheelRemainder remainder;
    EXPECT_EQ(pointer_actions(c.input, screen, remainder), c.actions);
  }
}

TEST(X11PointerMapping, PartialNotchesAddUpInOneDirection) {
  WheelRemainder remainder;
  const ScreenSize screen{1920, 1080};
  // 60 is half a notch and only fills the remainder. The next 60 completes 120 and emits one
  // press-release pair.
  EXPECT_TRUE(pointer_actions({0, 0, 60, kMouseWheel}, screen, remainder).empty());
  EXPECT_EQ(pointer_actions({0, 0, 60, kMouseWheel}, screen, remainder),
            (std::vector{click(4, true), click(4, false)}));
  EXPECT_TRUE(pointer_actions({0, 0, 90, kMouseWheel}, screen, remainder).empty());
  // Turning the wheel back starts afresh instead of spending the other way's remainder.
  EXPECT_TRUE(pointer_actions({0, 0, -60, kMouseWheel}, screen, remainder).empty());
  EXPECT_EQ(pointer_actions({0, 0, -60, kMouseWheel}, screen, remainder),
            (std::vector{click(5, true), click(5, false)}));
  EXPECT_EQ(remainder.horizontal, 0);
}

TEST(X11PointerMapping, OneRecordTurnsTheWheelOnlySoFar) {
  // The most a peer's wheel message can ask for: i32 saturated from dy 1e308.
  const ScreenSize screen{1920, 1080};
  for (const auto& [data, flags] :
       {std::pair{INT32_MAX, kMouseWheel}, std::pair{INT32_MIN, kMouseWheel},
        std::pair{120'000'000, kMouseHWheel}}) {
    WheelRemainder remainder;
    const auto actions = pointer_actions({0, 0, data, flags}, screen, remainder);
    // However large the delta, one record emits at most kMaxWheelNotches press-release pairs. The
    // excess is dropped rather than left in the remainder, so both remainders stay at 0.
    EXPECT_EQ(actions.size(), 2u * kMaxWheelNotches);
    EXPECT_EQ(remainder.vertical, 0);
    EXPECT_EQ(remainder.horizontal, 0);
  }
  WheelRemainder remainder;
  EXPECT_EQ(pointer_actions({0, 0, 3 * 120, kMouseWheel}, screen, remainder).size(), 6u);
}

TEST(X11PointerMapping, TinyScreensPutAbsoluteMovesAtTheOrigin) {
  WheelRemainder remainder;
  // With a height of 0 there is no pixel row to scale onto, so the move lands on 0, 0.
  EXPECT_EQ(pointer_actions({40000, 40000, 0, kMouseMove | kMouseAbsolute}, {1, 0}, remainder),
            (std::vector<PointerAction>{{Kind::MoveTo, 0, 0}}));
}

}  // namespace
}  // namespace qx::platform::x11
