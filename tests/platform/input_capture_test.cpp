/*
 * Runs start_capture and stop_capture against a scripted capture that plays pointer moves, keys
 * and buttons through hook translation and tells whether each was swallowed. Events flow into a
 * channel. A handle from start_capture controls the swallow flag and ends the capture when stopped
 * or destroyed, after which the channel closes. The tests check that only the newest start owns
 * the capture and that an older handle cannot undo it. They also check that modifier and swallow
 * state do not carry over from one capture to the next.
 */
#include "platform/input_capture.h"

#include <gtest/gtest.h>

#include "platform/fake/scripted_input_capture.h"

namespace qx::platform {
namespace {

using fake::ScriptedInputCapture;

// Collects whatever is already queued without blocking, stopping at the first try_recv that finds
// the channel empty or closed.
std::vector<CapturedEvent> drain(CaptureReceiver& events) {
  std::vector<CapturedEvent> out;
  while (auto event = events.try_recv())
    out.push_back(std::move(*event));
  return out;
}

TEST(InputCapture, DeliversWhileRunningAndClosesTheChannelOnStop) {
  ScriptedInputCapture capture;
  auto [tx, rx] = core::make_channel<CapturedEvent>();
  // The return value says whether the event was swallowed, and before a start nothing is hooked.
  EXPECT_FALSE(capture.key(0x41, true)) << "no hooks before the start";

  auto handle = start_capture(capture, std::move(tx));
  ASSERT_TRUE(handle.has_value());
  // The first move only records (100,100); the second gives (4,-1).
  capture.move_to({100, 100});
  capture.move_to({104, 99});
  capture.key(0x41, true);
  stop_capture(std::move(*handle));
  // After the stop this move is not delivered, so two events remain and the channel then reports
  // Closed.
  capture.move_to({110, 99});

  auto events = drain(rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (CapturedEvent{net::MouseMove{4, -1}, ScreenPoint{104, 99}}));
  EXPECT_EQ(events[1], (CapturedEvent{net::Key{0x41, true, 0}, std::nullopt}));
  EXPECT_EQ(rx.try_recv().error(), core::RecvError::Closed);
}

TEST(InputCapture, DroppingTheHandleStopsTheCapture) {
  ScriptedInputCapture capture;
  auto [tx, rx] = core::make_channel<CapturedEvent>();
  { auto handle = start_capture(capture, std::move(tx)); }
  EXPECT_FALSE(capture.running());
  EXPECT_EQ(rx.recv().error(), core::RecvError::Closed);
}

TEST(InputCapture, StartFailureIsReportedAndNothingIsDelivered) {
  ScriptedInputCapture capture;
  capture.fail_next_start(PlatformError::hook_install("mouse"));
  auto [tx, rx] = core::make_channel<CapturedEvent>();
  auto handle = start_capture(capture, std::move(tx));
  ASSERT_FALSE(handle.has_value());
  EXPECT_EQ(handle.error().display(), "failed to install mouse hook");
  capture.key(0x41, true);
  // The failed start dropped the sender, so the channel is closed and later input goes nowhere.
  EXPECT_EQ(rx.try_recv().error(), core::RecvError::Closed);
}

TEST(InputCapture, ASecondStartTakesTheEventsOver) {
  ScriptedInputCapture capture;
  auto [old_tx, old_rx] = core::make_channel<CapturedEvent>();
  auto [new_tx, new_rx] = core::make_channel<CapturedEvent>();
  auto first = start_capture(capture, std::move(old_tx));
  auto second = start_capture(capture, std::move(new_tx));
  ASSERT_TRUE(first && second);
  capture.key(0x41, true);
  // The second start replaces the first sender, which closes the old channel.
  EXPECT_EQ(old_rx.try_recv().error(), core::RecvError::Closed);
  EXPECT_TRUE(new_rx.try_recv().has_value());
}

TEST(InputCapture, AnOlderHandleLeavesANewerSessionsCaptureAlone) {
  ScriptedInputCapture capture;
  auto [old_tx, old_rx] = core::make_channel<CapturedEvent>();
  auto [new_tx, new_rx] = core::make_channel<CapturedEvent>();
  auto older = start_capture(capture, std::move(old_tx));
  auto newer = start_capture(capture, std::move(new_tx));
  ASSERT_TRUE(older && newer);
  capture.set_swallow(true);  // the newer session has control on its peer

  // The older session tears down after the newer one started.
  EXPECT_FALSE(older->owns());
  older->set_swallow(false);
  stop_capture(std::move(*older));
  EXPECT_TRUE(capture.running());
  EXPECT_TRUE(capture.swallowing());
  EXPECT_TRUE(capture.key(0x41, true));
  EXPECT_TRUE(new_rx.try_recv().has_value());

  EXPECT_TRUE(newer->owns());
  newer->set_swallow(false);
  EXPECT_FALSE(capture.swallowing());
  stop_capture(std::move(*newer));
  EXPECT_FALSE(capture.running());
}

TEST(InputCapture, AModifierLetGoBetweenCapturesIsNotKept) {
  ScriptedInputCapture capture;
  {
    auto [tx, rx] = core::make_channel<CapturedEvent>();
    auto handle = start_capture(capture, std::move(tx));
    ASSERT_TRUE(handle.has_value());
    // Ctrl is still held when this capture ends at the closing brace.
    capture.key(0xA2, true);
  }
  // Ctrl comes up while no capture runs: nobody sees it.
  auto [tx, rx] = core::make_channel<CapturedEvent>();
  auto handle = start_capture(capture, std::move(tx));
  ASSERT_TRUE(handle.has_value());
  capture.key(0x41, true);
  // The new capture starts with no modifiers, so A reports 0 instead of 2.
  EXPECT_EQ(drain(rx), (std::vector<CapturedEvent>{{net::Key{0x41, true, 0}, std::nullopt}}));
}

TEST(InputCapture, ANewCaptureDoesNotInheritASwallowFlagLeftSet) {
  ScriptedInputCapture capture;
  auto [old_tx, old_rx] = core::make_channel<CapturedEvent>();
  auto first = start_capture(capture, std::move(old_tx));
  ASSERT_TRUE(first.has_value());
  capture.set_swallow(true);
  stop_capture(std::move(*first));

  auto [tx, rx] = core::make_channel<CapturedEvent>();
  auto second = start_capture(capture, std::move(tx));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(capture.swallowing());
  // Stopping the first capture with the flag set does not leave the second one swallowing.
  EXPECT_FALSE(capture.key(0x41, true)) << "local keys reach the desktop again";
}

TEST(InputCapture, SwallowedEventsStillReachTheSessionAndKeepTheirChords) {
  // The pointer starts at (960,540).
  ScriptedInputCapture capture({960, 540});
  auto [tx, rx] = core::make_channel<CapturedEvent>();
  auto handle = start_capture(capture, std::move(tx));
  ASSERT_TRUE(handle.has_value());

  EXPECT_FALSE(capture.button(net::ButtonCode::Left, true))
      << "clicks reach the desktop while not swallowing";
  capture.set_swallow(true);
  EXPECT_TRUE(capture.key(0xA2, true));
  EXPECT_TRUE(capture.key(0x43, true));
  EXPECT_TRUE(capture.button(net::ButtonCode::Right, true));
  // Data 3 << 16 names an X button without a code, so it is swallowed yet not reported. Four
  // events therefore arrive: the left click, Ctrl, C with Ctrl's bit 2, and the right click.
  EXPECT_TRUE(capture.mouse_message(kWmXButtonDown, {960, 540}, 3u << 16));
  capture.set_swallow(false);
  handle->stop();
  EXPECT_TRUE(capture.swallowing() == false);

  auto events = drain(rx);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].message, net::Message{(net::Key{0x43, true, 2})});
  EXPECT_EQ(events[3],
            (CapturedEvent{net::MouseButton{net::ButtonCode::Right, true}, ScreenPoint{960, 540}}));
}

TEST(InputCapture, WarpsMoveThePointerAndAreSeenAsMoves) {
  ScriptedInputCapture capture({0, 0});
  auto [tx, rx] = core::make_channel<CapturedEvent>();
  auto handle = start_capture(capture, std::move(tx));
  ASSERT_TRUE(handle.has_value());
  capture.move_to({1919, 500});
  ASSERT_TRUE(capture.warp({960, 540}).has_value());
  EXPECT_EQ(capture.pointer(), (ScreenPoint{960, 540}));
  EXPECT_EQ(capture.warps(), std::vector<ScreenPoint>{(ScreenPoint{960, 540})});
  auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  // The warp is reported as a move from (1919,500) to (960,540), giving (-959,40).
  EXPECT_EQ(events[0], (CapturedEvent{net::MouseMove{-959, 40}, ScreenPoint{960, 540}}));

  capture.fail_warps("SetCursorPos failed");
  EXPECT_EQ(capture.warp({0, 0}).error(), "SetCursorPos failed");
  // A failed warp leaves the pointer where it was.
  EXPECT_EQ(capture.pointer(), (ScreenPoint{960, 540}));
}

}  // namespace
}  // namespace qx::platform
