// The low-level hook capture on the suite's desktop: input put in with SendInput reaches the
// session's channel in order, with its points and modifier bits, and the swallow flag keeps it
// from the windows of the desktop.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/windows/windows_input_capture.h"
#include "platform/windows/windows_input_sink.h"
#include "windows_desktop/input_test_support.h"

namespace qx::platform {
namespace {

using net::ButtonCode;
using namespace test::input;

CapturedEvent at(net::Message message, int x, int y) {
  return {std::move(message), ScreenPoint{x, y}};
}
CapturedEvent key_event(std::uint32_t vk, bool pressed, std::uint8_t modifiers) {
  return {net::Key{vk, pressed, modifiers}, std::nullopt};
}
SyntheticInput mouse(std::uint32_t flags, std::int32_t data = 0) {
  return MouseInput{.mouse_data = data, .flags = flags};
}

class WindowsCapture : public testing::Test {
 protected:
  void start() {
    auto [sender, receiver] = core::make_channel<CapturedEvent>();
    auto started = start_capture(capture_, std::move(sender));
    ASSERT_TRUE(started.has_value()) << started.error().display();
    handle_.emplace(std::move(*started));
    events_ = std::move(receiver);
  }

  WindowsInputCapture capture_;
  std::optional<CaptureHandle> handle_;
  CaptureReceiver events_;
};

TEST_F(WindowsCapture, SeesInjectedPointerInputInOrderWithItsPoints) {
  ASSERT_NO_FATAL_FAILURE(start());
  // The first move of a fresh capture only tells where the pointer is.
  ASSERT_TRUE(send_inputs({move_to(100, 100)}));
  ASSERT_TRUE(send_inputs({
      move_to(130, 90),
      mouse(kMouseLeftDown),
      mouse(kMouseLeftUp),
      mouse(kMouseRightDown),
      mouse(kMouseRightUp),
      mouse(kMouseMiddleDown),
      mouse(kMouseMiddleUp),
      mouse(kMouseXDown, 1),
      mouse(kMouseXUp, 1),
      mouse(kMouseXDown, 2),
      mouse(kMouseXUp, 2),
      mouse(kMouseWheel, 120),
      mouse(kMouseHWheel, 120),
      mouse(kMouseWheel, -60),
      move_to(140, 95),
  }));
  const std::vector<CapturedEvent> expected = {
      at(net::MouseMove{30, -10}, 130, 90),
      at(net::MouseButton{ButtonCode::Left, true}, 130, 90),
      at(net::MouseButton{ButtonCode::Left, false}, 130, 90),
      at(net::MouseButton{ButtonCode::Right, true}, 130, 90),
      at(net::MouseButton{ButtonCode::Right, false}, 130, 90),
      at(net::MouseButton{ButtonCode::Middle, true}, 130, 90),
      at(net::MouseButton{ButtonCode::Middle, false}, 130, 90),
      at(net::MouseButton{ButtonCode::Back, true}, 130, 90),
      at(net::MouseButton{ButtonCode::Back, false}, 130, 90),
      at(net::MouseButton{ButtonCode::Forward, true}, 130, 90),
      at(net::MouseButton{ButtonCode::Forward, false}, 130, 90),
      at(net::MouseWheel{0, 1}, 130, 90),
      at(net::MouseWheel{1, 0}, 130, 90),
      at(net::MouseWheel{0, -0.5}, 130, 90),
      at(net::MouseMove{10, 5}, 140, 95),
  };
  EXPECT_EQ(receive(events_, expected.size()), expected);
  EXPECT_EQ(until_marker(events_), std::vector<CapturedEvent>{});
}

TEST_F(WindowsCapture, KeysCarryTheModifiersHeldBeforeThem) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(send_inputs({
      key(VK_LSHIFT, true),
      key('A', true),
      key('A', false),
      key(VK_LSHIFT, false),
      key(VK_RCONTROL, true),
      key(VK_LMENU, true),
      key('B', true),
      key('B', false),
      key(VK_LMENU, false),
      key(VK_RCONTROL, false),
      key('C', true),
      key('C', false),
  }));
  const std::vector<CapturedEvent> expected = {
      key_event(VK_LSHIFT, true, 0),   key_event('A', true, 1),
      key_event('A', false, 1),        key_event(VK_LSHIFT, false, 1),
      key_event(VK_RCONTROL, true, 0), key_event(VK_LMENU, true, 2),
      key_event('B', true, 6),         key_event('B', false, 6),
      key_event(VK_LMENU, false, 6),   key_event(VK_RCONTROL, false, 2),
      key_event('C', true, 0),         key_event('C', false, 0),
  };
  EXPECT_EQ(receive(events_, expected.size()), expected);
}

// A capture that starts knows the modifiers that are down at that moment, and nothing of what
// an earlier capture saw: Shift went up while nobody listened, Ctrl went down.
TEST_F(WindowsCapture, ModifiersStartFromTheKeysDownAtEachStart) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(send_inputs({key(VK_LSHIFT, true)}));
  EXPECT_EQ(receive(events_, 1), std::vector{key_event(VK_LSHIFT, true, 0)});
  handle_.reset();  // stops the capture: its channel closes, nothing more arrives there
  CaptureReceiver first = std::move(events_);
  ASSERT_TRUE(send_inputs({key(VK_LSHIFT, false), key(VK_LCONTROL, true)}));
  EXPECT_EQ(first.recv_for(kInputWait).error(), core::RecvError::Closed);

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(send_inputs({key('A', true), key('A', false), key(VK_LCONTROL, false)}));
  EXPECT_EQ(receive(events_, 3), (std::vector{key_event('A', true, 2), key_event('A', false, 2),
                                              key_event(VK_LCONTROL, false, 2)}));
}

// With the flag set the session still gets every event and the window under the pointer, which
// has the keyboard focus, gets none of them; the first event after the flag is cleared reaches
// the window again and shows that nothing swallowed was merely late.
TEST_F(WindowsCapture, SwallowingKeepsInputFromTheDesktop) {
  RecordingWindow window(200, 200, 400, 300);
  ASSERT_NE(window.handle(), nullptr);
  ASSERT_TRUE(window.focus());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(send_inputs({move_to(300, 300), mouse(kMouseLeftDown), mouse(kMouseLeftUp),
                           key('A', true), key('A', false)}));
  const auto saw = [&](UINT message) {
    const auto got = window.received();
    return std::any_of(got.begin(), got.end(), [&](const auto& r) { return r.message == message; });
  };
  // Unswallowed, the window sees them.
  ASSERT_TRUE(test::eventually([&] { return saw(WM_KEYUP); }, kInputWait));
  EXPECT_TRUE(saw(WM_LBUTTONDOWN));
  window.clear();
  EXPECT_EQ(receive(events_, 4),
            (std::vector{at(net::MouseButton{ButtonCode::Left, true}, 300, 300),
                         at(net::MouseButton{ButtonCode::Left, false}, 300, 300),
                         key_event('A', true, 0), key_event('A', false, 0)}));

  handle_->set_swallow(true);
  // An X button with a number other than 1 or 2 is no event for the session, and swallowed too.
  ASSERT_TRUE(send_inputs({move_to(320, 310), mouse(kMouseLeftDown), mouse(kMouseLeftUp),
                           mouse(kMouseXDown, 3), mouse(kMouseXUp, 3), mouse(kMouseWheel, 120),
                           key('B', true), key('B', false)}));
  // The swallowed move never moved the pointer: the click and the wheel happen where it rests.
  const std::vector<CapturedEvent> expected = {
      at(net::MouseMove{20, 10}, 320, 310),
      at(net::MouseButton{ButtonCode::Left, true}, 300, 300),
      at(net::MouseButton{ButtonCode::Left, false}, 300, 300),
      at(net::MouseWheel{0, 1}, 300, 300),
      key_event('B', true, 0),
      key_event('B', false, 0),
  };
  EXPECT_EQ(receive(events_, expected.size()), expected);

  POINT pointer{};
  ASSERT_TRUE(::GetCursorPos(&pointer));
  EXPECT_EQ(pointer.x, 300);
  EXPECT_EQ(pointer.y, 300);

  handle_->set_swallow(false);
  ASSERT_TRUE(send_inputs({key('C', true), key('C', false)}));
  ASSERT_TRUE(test::eventually([&] { return saw(WM_KEYUP); }, kInputWait));
  for (const auto& r : window.received()) {
    SCOPED_TRACE(testing::Message() << "message 0x" << std::hex << r.message);
    EXPECT_TRUE(r.message != WM_LBUTTONDOWN && r.message != WM_LBUTTONUP &&
                r.message != WM_XBUTTONDOWN && r.message != WM_XBUTTONUP &&
                r.message != WM_MOUSEWHEEL);
    if (r.message == WM_KEYDOWN || r.message == WM_KEYUP) {
      EXPECT_EQ(r.wparam, WPARAM{'C'});
    }
  }
  EXPECT_FALSE(down('B'));
}

bool saw(RecordingWindow& window, UINT message, std::optional<WPARAM> wparam = std::nullopt) {
  const auto got = window.received();
  return std::any_of(got.begin(), got.end(), [&](const auto& r) {
    return r.message == message && (!wparam || r.wparam == *wparam);
  });
}

// What this program injects on a peer's behalf (through its sink, which marks it) reaches the
// desktop even while input is swallowed, and the capture never reports it: a machine that is
// driven never drives its own crossing with that input. Unmarked injected input, as the user's
// (here the suite's own SendInput), is reported as before.
TEST_F(WindowsCapture, OwnInjectionReachesTheDesktopUnreported) {
  RecordingWindow window(200, 200, 400, 300);
  ASSERT_NE(window.handle(), nullptr);
  ASSERT_TRUE(window.focus());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(send_inputs({move_to(250, 250)}));
  (void)until_marker(events_);
  window.clear();

  WindowsInputSink sink;
  handle_->set_swallow(true);
  const std::vector<SyntheticInput> own = {
      move_to(300, 320),      mouse(kMouseLeftDown), mouse(kMouseLeftUp), mouse(kMouseWheel, 120),
      key(VK_LCONTROL, true), key('E', true),        key('E', false),     key(VK_LCONTROL, false)};
  ASSERT_EQ(sink.inject(own), own.size());
  EXPECT_EQ(until_marker(events_), std::vector<CapturedEvent>{});
  EXPECT_TRUE(test::eventually([&] { return saw(window, WM_KEYUP, WPARAM{'E'}); }, kInputWait));
  EXPECT_TRUE(saw(window, WM_LBUTTONUP));
  POINT pointer{};
  ASSERT_TRUE(::GetCursorPos(&pointer));
  EXPECT_EQ(pointer.x, 300);
  EXPECT_EQ(pointer.y, 320);

  // The user's next move is measured from where the injection left the pointer, and the
  // injected Ctrl is no modifier of the user's keys.
  ASSERT_TRUE(send_inputs({move_to(303, 324), key('F', true), key('F', false)}));
  EXPECT_EQ(until_marker(events_),
            (std::vector{at(net::MouseMove{3, 4}, 303, 324), key_event('F', true, 0),
                         key_event('F', false, 0)}));
  handle_->set_swallow(false);
  EXPECT_FALSE(down(VK_LCONTROL));
}

// Control moves to the peer (the swallow flag is set) while Shift and the left button are held
// on this desktop, and a Ctrl held here auto-repeats meanwhile: their releases still reach this
// desktop, and only Ctrl's, whose repeat the peer got, is also reported.
TEST_F(WindowsCapture, ReleasesReachTheDesktopThatSawThePress) {
  RecordingWindow window(200, 200, 400, 300);
  ASSERT_NE(window.handle(), nullptr);
  ASSERT_TRUE(window.focus());
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(send_inputs(
      {move_to(300, 300), key(VK_LSHIFT, true), key(VK_LCONTROL, true), mouse(kMouseLeftDown)}));
  EXPECT_EQ(until_marker(events_),
            (std::vector{key_event(VK_LSHIFT, true, 0), key_event(VK_LCONTROL, true, 1),
                         at(net::MouseButton{ButtonCode::Left, true}, 300, 300)}));
  window.clear();

  handle_->set_swallow(true);
  ASSERT_TRUE(send_inputs({key(VK_LSHIFT, false), mouse(kMouseLeftUp), key(VK_LCONTROL, true),
                           key(VK_LCONTROL, false), key('B', true), key('B', false)}));
  EXPECT_EQ(until_marker(events_),
            (std::vector{key_event(VK_LCONTROL, true, 2), key_event(VK_LCONTROL, false, 2),
                         key_event('B', true, 0), key_event('B', false, 0)}));
  EXPECT_TRUE(
      test::eventually([&] { return saw(window, WM_KEYUP, WPARAM{VK_CONTROL}); }, kInputWait));
  EXPECT_TRUE(saw(window, WM_KEYUP, WPARAM{VK_SHIFT}));
  EXPECT_TRUE(saw(window, WM_LBUTTONUP));
  EXPECT_FALSE(saw(window, WM_KEYDOWN, WPARAM{'B'}));
  EXPECT_EQ(keys_down(), std::vector<int>{});

  // Back here, a key typed is a key without Shift.
  handle_->set_swallow(false);
  window.clear();
  ASSERT_TRUE(send_inputs({key('B', true), key('B', false)}));
  ASSERT_TRUE(test::eventually([&] { return saw(window, WM_KEYUP, WPARAM{'B'}); }, kInputWait));
  EXPECT_FALSE(saw(window, WM_KEYUP, WPARAM{VK_SHIFT}));
  for (const auto& r : window.received()) {
    if (r.message == WM_CHAR) EXPECT_EQ(r.wparam, WPARAM{'b'});
  }
}

// A second start while the hooks run hands the events to the newest session: the older
// session's channel closes, and its handle no longer stops the capture.
TEST_F(WindowsCapture, ASecondStartTakesTheEventsOver) {
  ASSERT_NO_FATAL_FAILURE(start());
  std::optional<CaptureHandle> first_handle = std::move(handle_);
  CaptureReceiver first = std::move(events_);
  ASSERT_NO_FATAL_FAILURE(start());
  first_handle.reset();

  ASSERT_TRUE(send_inputs({key('D', true), key('D', false)}));
  EXPECT_EQ(receive(events_, 2), (std::vector{key_event('D', true, 0), key_event('D', false, 0)}));
  EXPECT_EQ(first.recv_for(kInputWait).error(), core::RecvError::Closed);
}

TEST_F(WindowsCapture, WarpMovesThePointerAndReportsTheMoveOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(send_inputs({move_to(50, 60)}));
  ASSERT_TRUE(test::eventually([] {
    POINT p;
    return ::GetCursorPos(&p) && p.x == 50 && p.y == 60;
  }));
  (void)until_marker(events_);

  ASSERT_TRUE(capture_.warp({400, 300}).has_value());
  POINT p{};
  ASSERT_TRUE(::GetCursorPos(&p));
  EXPECT_EQ(p.x, 400);
  EXPECT_EQ(p.y, 300);
  EXPECT_EQ(receive(events_, 1), std::vector{at(net::MouseMove{350, 240}, 400, 300)});
  EXPECT_EQ(until_marker(events_), std::vector<CapturedEvent>{});
}

}  // namespace
}  // namespace qx::platform
