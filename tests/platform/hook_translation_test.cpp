/*
 * Checks HookTranslator, which turns low-level mouse and keyboard hook records into net messages
 * and decides whether each record is swallowed. Its state carries from call to call: the previous
 * pointer point that moves are measured from, the modifiers held, and where each press went so its
 * release can follow. It may also hold a callback that reports keys the system holds down. Most
 * tests are tables of calls run in order on a fresh translator, each call with the expected
 * message or none. Records carrying the own-injection mark pass through unreported.
 */
#include "platform/hook_translation.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace qx::platform {
namespace {

// Places a signed 16-bit value in the high half of the word, where the data field carries wheel
// deltas and X-button numbers. kHigh(-120) casts to int16 -120, then to uint16 65416 (0xFF88),
// giving 0xFF880000.
constexpr std::uint32_t kHigh(int v) {
  return static_cast<std::uint32_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(v))) << 16;
}

struct MouseCall {
  std::uint32_t message;
  ScreenPoint at;
  std::uint32_t data = 0;
  // sent is nullopt when the call must produce no event.
  std::optional<net::Message> sent;  // expected message; the event's point is always `at`
};

struct MouseCase {
  std::string_view name;
  std::vector<MouseCall> calls;
};

// Wheel deltas scale so that 120 is one notch: 60 gives 0.5 and -240 gives -2.0. Moves and wheel
// records set the previous point, but buttons leave it. So after a move to (0,0) and a click at
// (9,9), a move to (1,1) reports (1,1).
const MouseCase kMouseCases[] = {
    {"first move only records the point, the next sends the difference",
     {{kWmMouseMove, {10, 10}, 0, std::nullopt},
      {kWmMouseMove, {13, 6}, 0, net::MouseMove{3, -4}},
      {kWmMouseMove, {13, 6}, 0, std::nullopt}}},
    {"wheel notches in both directions and fractions of a notch",
     {{kWmMouseWheel, {5, 5}, kHigh(120), net::MouseWheel{0, 1.0}},
      {kWmMouseWheel, {5, 5}, kHigh(-120), net::MouseWheel{0, -1.0}},
      {kWmMouseWheel, {5, 5}, kHigh(60), net::MouseWheel{0, 0.5}},
      {kWmMouseHWheel, {5, 5}, kHigh(120), net::MouseWheel{1.0, 0}},
      {kWmMouseHWheel, {5, 5}, kHigh(-240), net::MouseWheel{-2.0, 0}}}},
    {"a wheel point becomes the previous point",
     {{kWmMouseMove, {0, 0}, 0, std::nullopt},
      {kWmMouseWheel, {50, 40}, kHigh(120), net::MouseWheel{0, 1.0}},
      {kWmMouseMove, {52, 40}, 0, net::MouseMove{2, 0}}}},
    {"buttons do not move the previous point",
     {{kWmMouseMove, {0, 0}, 0, std::nullopt},
      {kWmLButtonDown, {9, 9}, 0, net::MouseButton{net::ButtonCode::Left, true}},
      {kWmMouseMove, {1, 1}, 0, net::MouseMove{1, 1}}}},
    {"every button with its code",
     {{kWmLButtonDown, {1, 2}, 0, net::MouseButton{net::ButtonCode::Left, true}},
      {kWmLButtonUp, {1, 2}, 0, net::MouseButton{net::ButtonCode::Left, false}},
      {kWmRButtonDown, {1, 2}, 0, net::MouseButton{net::ButtonCode::Right, true}},
      {kWmRButtonUp, {1, 2}, 0, net::MouseButton{net::ButtonCode::Right, false}},
      {kWmMButtonDown, {1, 2}, 0, net::MouseButton{net::ButtonCode::Middle, true}},
      {kWmMButtonUp, {1, 2}, 0, net::MouseButton{net::ButtonCode::Middle, false}},
      {kWmXButtonDown, {1, 2}, kHigh(1), net::MouseButton{net::ButtonCode::Back, true}},
      {kWmXButtonUp, {1, 2}, kHigh(1), net::MouseButton{net::ButtonCode::Back, false}},
      {kWmXButtonDown, {1, 2}, kHigh(2), net::MouseButton{net::ButtonCode::Forward, true}},
      {kWmXButtonUp, {1, 2}, kHigh(2), net::MouseButton{net::ButtonCode::Forward, false}}}},
    {"unknown X buttons, double clicks and other messages send nothing",
     {{kWmXButtonDown, {1, 2}, kHigh(3), std::nullopt},
      {kWmXButtonUp, {1, 2}, kHigh(0), std::nullopt},
      {kWmLButtonDblClk, {1, 2}, 0, std::nullopt},
      {0x0210, {1, 2}, 0, std::nullopt}}},
};

TEST(HookTranslation, MouseMessages) {
  for (const auto& c : kMouseCases) {
    SCOPED_TRACE(c.name);
    HookTranslator translator;
    for (const auto& call : c.calls) {
      SCOPED_TRACE(call.message);
      // The swallow flag is false here, so no record may be swallowed.
      auto out = translator.mouse(0, call.message, call.at, call.data, false);
      EXPECT_FALSE(out.swallow);
      if (call.sent) {
        ASSERT_TRUE(out.event.has_value());
        EXPECT_EQ(out.event->message, *call.sent);
        EXPECT_EQ(out.event->point, call.at);
      } else {
        EXPECT_FALSE(out.event.has_value());
      }
    }
  }
}

struct KeyCall {
  std::uint32_t message;
  std::uint32_t vk;
  net::Key sent;
};

struct KeyCase {
  std::string_view name;
  std::vector<KeyCall> calls;
};

// The last field is the modifier mask as it stood before the event. The chord shows one bit per
// modifier: 0xA2 gives 2, 0xA5 adds 4, 0x5C adds 8 and 0xA1 adds 1, for 15. Releasing one side
// keeps the bit while the other side is still held, and a generic code counts as its modifier.
const KeyCase kKeyCases[] = {
    {"left shift alone: side-specific code, modifiers as they stood before the event",
     {{kWmKeyDown, 0xA0, {0xA0, true, 0}}, {kWmKeyUp, 0xA0, {0xA0, false, 1}}}},
    {"system key messages are presses and releases too",
     {{kWmSysKeyDown, 0xA4, {0xA4, true, 0}},
      {kWmSysKeyDown, 0x73, {0x73, true, 4}},
      {kWmSysKeyUp, 0x73, {0x73, false, 4}},
      {kWmSysKeyUp, 0xA4, {0xA4, false, 4}},
      {kWmKeyDown, 0x73, {0x73, true, 0}}}},
    {"a chord collects every modifier",
     {{kWmKeyDown, 0xA2, {0xA2, true, 0}},
      {kWmKeyDown, 0xA5, {0xA5, true, 2}},
      {kWmKeyDown, 0x5C, {0x5C, true, 6}},
      {kWmKeyDown, 0xA1, {0xA1, true, 14}},
      {kWmKeyDown, 0x4C, {0x4C, true, 15}},
      {kWmKeyUp, 0x4C, {0x4C, false, 15}}}},
    {"a modifier stays while its other side is still held",
     {{kWmKeyDown, 0xA0, {0xA0, true, 0}},
      {kWmKeyDown, 0xA1, {0xA1, true, 1}},
      {kWmKeyUp, 0xA0, {0xA0, false, 1}},
      {kWmKeyDown, 0x41, {0x41, true, 1}},
      {kWmKeyUp, 0xA1, {0xA1, false, 1}},
      {kWmKeyDown, 0x41, {0x41, true, 0}}}},
    {"generic codes count as their modifier",
     {{kWmKeyDown, 0x11, {0x11, true, 0}},
      {kWmKeyDown, 0x43, {0x43, true, 2}},
      {kWmKeyUp, 0x11, {0x11, false, 2}},
      {kWmKeyDown, 0x43, {0x43, true, 0}}}},
};

TEST(HookTranslation, KeyMessagesWithTrackedModifiers) {
  for (const auto& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    HookTranslator translator;
    for (const auto& call : c.calls) {
      SCOPED_TRACE(call.vk);
      auto out = translator.keyboard(0, call.message, call.vk, false);
      ASSERT_TRUE(out.event.has_value());
      EXPECT_EQ(out.event->message, net::Message{call.sent});
      // Key events carry no point.
      EXPECT_FALSE(out.event->point.has_value());
    }
  }
}

// A negative hook code, an unknown message or an unknown X button gives no event, yet the swallow
// answer still follows the flag. A normal click is reported under either flag.
TEST(HookTranslation, NegativeCodesAndOtherMessagesSendNothingButAreSwallowedWhenAsked) {
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    HookTranslator translator;
    auto key = translator.keyboard(-1, kWmKeyDown, 0x41, flag);
    EXPECT_FALSE(key.event.has_value());
    EXPECT_EQ(key.swallow, flag);
    auto other_key = translator.keyboard(0, 0x0106, 0x41, flag);
    EXPECT_FALSE(other_key.event.has_value());
    EXPECT_EQ(other_key.swallow, flag);
    auto mouse = translator.mouse(-1, kWmLButtonDown, {1, 1}, 0, flag);
    EXPECT_FALSE(mouse.event.has_value());
    EXPECT_EQ(mouse.swallow, flag);
    auto x3 = translator.mouse(0, kWmXButtonDown, {1, 1}, kHigh(3), flag);
    EXPECT_FALSE(x3.event.has_value());
    EXPECT_EQ(x3.swallow, flag);
    auto click = translator.mouse(0, kWmLButtonDown, {1, 1}, 0, flag);
    EXPECT_TRUE(click.event.has_value());
    EXPECT_EQ(click.swallow, flag);
  }
}

TEST(HookTranslation, NegativeCodesLeaveThePreviousPointAlone) {
  HookTranslator translator;
  translator.mouse(0, kWmMouseMove, {10, 10}, 0, false);
  // A record with a negative code must not move the previous point. The next move is therefore
  // measured from (10,10), giving (1,0).
  translator.mouse(-1, kWmMouseMove, {500, 500}, 0, false);
  auto out = translator.mouse(0, kWmMouseMove, {11, 10}, 0, false);
  ASSERT_TRUE(out.event.has_value());
  EXPECT_EQ(out.event->message, (net::Message{net::MouseMove{1, 0}}));
}

// One step of a press-and-release road: the swallow flag at the time, the key or button call,
// whether the desktop is kept from it and whether the session hears of it.
struct RouteStep {
  bool flag;
  bool pressed;
  bool swallowed;
  bool reported;
};

struct RouteCase {
  std::string_view name;
  std::vector<RouteStep> steps;
};

// A release follows its latest press. If that press was made while not swallowing, the release
// goes to the desktop unreported, unless a repeat came while swallowing, which also reports it. If
// that press was made while swallowing, the release is reported to the session and kept from the
// desktop only while the flag is still set. A release without any press is swallowed and reported
// while the flag is set.
const RouteCase kRouteCases[] = {
    {"pressed here, released while swallowing: the release reaches the desktop alone",
     {{false, true, false, true}, {true, false, false, false}}},
    {"pressed here, repeated while swallowing: the release goes to both",
     {{false, true, false, true}, {true, true, true, true}, {true, false, false, true}}},
    {"pressed and released while swallowing: both kept from the desktop",
     {{true, true, true, true}, {true, false, true, true}}},
    {"pressed while swallowing, released after: the desktop sees it as today",
     {{true, true, true, true}, {false, false, false, true}}},
    {"a release without a press is swallowed while the flag is set", {{true, false, true, true}}},
    {"a release goes where only its latest press went",
     {{false, true, false, true},
      {true, false, false, false},
      {true, true, true, true},
      {true, false, true, true}}},
};

TEST(HookTranslation, ReleasesGoWhereTheirPressesWent) {
  for (const auto& c : kRouteCases) {
    SCOPED_TRACE(c.name);
    HookTranslator translator;
    translator.mouse(0, kWmMouseMove, {5, 5}, 0, false);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const RouteStep& step = c.steps[i];
      SCOPED_TRACE(i);
      // One table drives both the key 0xA0 and the left button, so both must follow the same
      // routing rule.
      auto key = translator.keyboard(0, step.pressed ? kWmKeyDown : kWmKeyUp, 0xA0, step.flag);
      EXPECT_EQ(key.swallow, step.swallowed);
      EXPECT_EQ(key.event.has_value(), step.reported);
      auto button =
          translator.mouse(0, step.pressed ? kWmLButtonDown : kWmLButtonUp, {5, 5}, 0, step.flag);
      EXPECT_EQ(button.swallow, step.swallowed);
      EXPECT_EQ(button.event.has_value(), step.reported);
    }
  }
}

TEST(HookTranslation, KeysAndButtonsDownAtTheStartWereLocal) {
  HookTranslator translator;
  translator.keyboard(0, kWmKeyDown, 0x41, true);
  const core::KeyCode keys[] = {0xA2, 0x42};
  const net::ButtonCode buttons[] = {net::ButtonCode::Right};
  // reset_held marks these keys and buttons as held locally at the start. The mask therefore
  // counts 0xA2 as 2, and their releases go to the desktop unreported.
  translator.reset_held(keys, buttons);
  EXPECT_EQ(translator.modifiers(), 2);

  auto ctrl = translator.keyboard(0, kWmKeyUp, 0xA2, true);
  EXPECT_FALSE(ctrl.swallow);
  EXPECT_FALSE(ctrl.event.has_value());
  EXPECT_EQ(translator.modifiers(), 0);
  auto right = translator.mouse(0, kWmRButtonUp, {1, 1}, 0, true);
  EXPECT_FALSE(right.swallow);
  EXPECT_FALSE(right.event.has_value());
  // What an earlier capture saw go to the peer is forgotten with the rest.
  auto a = translator.keyboard(0, kWmKeyUp, 0x41, true);
  // Forgotten, the 0x41 press leaves its release as one without a press, swallowed and reported
  // while the flag is set.
  EXPECT_TRUE(a.swallow);
  EXPECT_TRUE(a.event.has_value());
}

// A press that no hook call reported (one that timed out, say) still reached this desktop when
// the system shows the key down: its release goes there too.
TEST(HookTranslation, AReleaseOfWhatTheSystemHoldsGoesToTheDesktop) {
  HookTranslator translator;
  std::vector<core::KeyCode> asked;
  // The callback answers true for 0xA1 and for 0x02, the code the right-button release is checked
  // against.
  translator.set_system_key_state([&](core::KeyCode vk) {
    asked.push_back(vk);
    return vk == 0xA1 || vk == 0x02;
  });
  auto shift = translator.keyboard(0, kWmKeyUp, 0xA1, true);
  EXPECT_FALSE(shift.swallow);
  EXPECT_FALSE(shift.event.has_value());
  auto right = translator.mouse(0, kWmRButtonUp, {1, 1}, 0, true);
  EXPECT_FALSE(right.swallow);
  EXPECT_FALSE(right.event.has_value());
  // Not held by the system and pressed while swallowing: the session's alone.
  translator.keyboard(0, kWmKeyDown, 0x41, true);
  auto a = translator.keyboard(0, kWmKeyUp, 0x41, true);
  EXPECT_TRUE(a.swallow);
  EXPECT_TRUE(a.event.has_value());
  // Without swallowing nobody asks.
  translator.keyboard(0, kWmKeyUp, 0x42, false);
  // 0x42 is absent because a release while not swallowing never queries the system.
  EXPECT_EQ(asked, (std::vector<core::KeyCode>{0xA1, 0x02, 0x41}));
}

// Records with the mark of this program's own injection reach the desktop even while input is
// swallowed, and the session never hears of them; the pointer they moved is where the user's
// next move is measured from. Unmarked injected input (another value) is the user's.
TEST(HookTranslation, OwnInjectionPassesUnreported) {
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    HookTranslator translator;
    // Sets the starting point (10,10), which the own-injection moves then replace.
    translator.mouse(0, kWmMouseMove, {10, 10}, 0, flag);
    const std::pair<std::uint32_t, std::uint32_t> own_mouse[] = {
        {kWmMouseMove, 0},          {kWmLButtonDown, 0},         {kWmLButtonUp, 0},
        {kWmXButtonDown, kHigh(1)}, {kWmMouseWheel, kHigh(120)}, {kWmMouseMove, 0}};
    int x = 100;
    for (const auto& [message, data] : own_mouse) {
      // x runs from 100 to 105 at y 50, so the last own record leaves the previous point at
      // (105,50).
      auto out = translator.mouse(0, message, {x++, 50}, data, flag, kOwnInjectionMark);
      EXPECT_FALSE(out.swallow) << message;
      EXPECT_FALSE(out.event.has_value()) << message;
    }
    for (std::uint32_t message : {kWmKeyDown, kWmSysKeyDown, kWmKeyUp}) {
      auto out = translator.keyboard(0, message, 0xA2, flag, kOwnInjectionMark);
      EXPECT_FALSE(out.swallow) << message;
      EXPECT_FALSE(out.event.has_value()) << message;
    }

    // An extra value of 1 is not the mark, so this move is the user's: (108,53) minus (105,50)
    // gives (3,3).
    auto move = translator.mouse(0, kWmMouseMove, {108, 53}, 0, flag, 1);
    ASSERT_TRUE(move.event.has_value());
    EXPECT_EQ(move.event->message, (net::Message{net::MouseMove{3, 3}}));
    EXPECT_EQ(move.swallow, flag);
    auto key = translator.keyboard(0, kWmKeyDown, 0x41, flag, 1);
    ASSERT_TRUE(key.event.has_value());
    EXPECT_EQ(key.event->message, (net::Message{net::Key{0x41, true, 0}}))
        << "the injected Ctrl is no modifier of the user's";
    EXPECT_EQ(key.swallow, flag);
  }
}

TEST(PlatformError, DisplayTexts) {
  // Each display text names the hook, the counts sent and asked, or the unsupported feature.
  EXPECT_EQ(PlatformError::hook_install("keyboard").display(), "failed to install keyboard hook");
  EXPECT_EQ(PlatformError::send_input(1, 3).display(), "SendInput sent 1 of 3 inputs");
  EXPECT_EQ(PlatformError::unsupported("session frame").display(),
            "unsupported on Windows stage: session frame");
  EXPECT_FALSE(PlatformError::capture_died().display().empty());
}

}  // namespace
}  // namespace qx::platform
