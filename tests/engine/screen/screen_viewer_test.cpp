#include "engine/screen/screen_viewer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/screen/viewer_input.h"
#include "engine/support/recording_sender.h"

namespace qx::engine {
namespace {

ViewerInputEvent move(double x, double y) {
  return {.kind = 0, .a = x, .b = y};
}
ViewerInputEvent button(std::uint8_t number, bool down) {
  return {.kind = 1, .button = number, .down = down};
}
ViewerInputEvent key(std::uint32_t code, bool down, std::uint8_t modifiers) {
  return {.kind = 3, .button = modifiers, .down = down, .code = code};
}

TEST(ScreenFrameSlot, HoldsTheLatestFrameUntilReset) {
  ScreenFrameSlot slot;
  EXPECT_FALSE(slot.latest());
  slot.publish({1, 1, 1, {1, 2, 3, 255}});
  const auto held = slot.latest();
  slot.publish({2, 1, 1, {4, 5, 6, 255}});
  EXPECT_EQ(slot.latest()->seq, 2u);
  slot.reset();
  EXPECT_FALSE(slot.latest());
  // A reader keeps the frame it was given.
  EXPECT_EQ(held->pixels, (core::Bytes{1, 2, 3, 255}));
}

TEST(ViewerInputRing, CoalescesMovesAndDropsBeyondCapacity) {
  ViewerInputRing ring;
  const std::uint64_t session = ring.begin_session();
  ring.push(move(0.1, 0.1));
  ring.push(move(0.2, 0.2));
  ring.push(button(0, true));
  ring.push(move(0.3, 0.3));
  EXPECT_EQ(ring.drain(session),
            (std::vector<ViewerInputEvent>{move(0.2, 0.2), button(0, true), move(0.3, 0.3)}));
  EXPECT_EQ(ring.size(), 0u);

  for (std::size_t i = 1; i < kViewerInputCapacity; ++i)
    ring.push(button(0, i % 2 == 0));
  ring.push(move(0.4, 0.4));
  ASSERT_EQ(ring.size(), kViewerInputCapacity);
  ring.push(button(1, true));  // full: dropped
  ring.push(move(0.5, 0.5));   // still replaces the newest move
  auto all = ring.drain(session);
  ASSERT_EQ(all.size(), kViewerInputCapacity);
  EXPECT_EQ(all.back(), move(0.5, 0.5));

  ring.push(button(2, true));
  ring.clear();
  EXPECT_TRUE(ring.drain(session).empty());
}

// An engine that restarts may start its new session before the old one has torn down: the old
// session's end must not take the ring from the new one, nor may the old one drain its input.
TEST(ViewerInputRing, AnOlderSessionsEndLeavesANewerSessionItsInput) {
  ViewerInputRing ring;
  const std::uint64_t older = ring.begin_session();
  ring.push(button(0, true));  // the older session's: not the newer one's to send
  const std::uint64_t newer = ring.begin_session();
  ring.push(button(1, true));
  EXPECT_TRUE(ring.drain(older).empty());
  ring.end_session(older);
  ring.push(button(2, true));
  EXPECT_EQ(ring.drain(newer), (std::vector<ViewerInputEvent>{button(1, true), button(2, true)}));

  ring.push(button(3, true));
  ring.end_session(newer);
  ring.push(button(4, true));
  EXPECT_EQ(ring.size(), 0u);
}

TEST(ViewerEventToMessage, MapsEachKind) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  struct Step {
    ViewerInputEvent event;
    std::optional<net::Message> message;
  };
  const Step steps[] = {
      {button(5, true), std::nullopt},
      {button(2, true), net::MouseButton{net::ButtonCode::Middle, true}},
      {{.kind = 2, .a = -1.5, .b = 3}, net::MouseWheel{-1.5, 3}},
      {{.kind = 2, .a = kNan, .b = 3}, std::nullopt},
      {{.kind = 3, .button = 6, .down = true, .code = 0x41}, net::Key{0x41, true, 6}},
      {move(0.5, 0.25), net::FocusEnter{960, 270}},  // the first move enters the peer
      {move(0.5, 0.25), std::nullopt},               // same place: nothing
      {move(kNan, 0.25), std::nullopt},
      {move(2, -1), net::MouseMove{960, -270}},                 // clamped to the screen's corner
      {{.kind = 9, .a = 0, .b = 0}, net::MouseMove{-1920, 0}},  // unknown kinds move
  };
  ViewerPointerState pointer;
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << int(step.event.kind) << " " << step.event.a);
    EXPECT_EQ(viewer_event_to_message(pointer, step.event, 1920, 1080), step.message);
  }
}

// A controlling session's viewer rounds; a session runs from the start.
struct ViewerRound {
  ScreenViewer viewer;
  ViewerSessionState state{.input_session = viewer.input.begin_session()};
  test::RecordingSender announced;
  test::RecordingSender direct;
  std::uint64_t forwarded = 0;
  ViewerRoundOutputs out{[this](const net::Message& m) { return announced.send(m); }, direct,
                         forwarded};

  net::IoResult<void> round() { return viewer_round(state, viewer, out, 100, 100); }
  void end_session() { viewer.input.end_session(state.input_session); }
  // A new session to the same or another peer: it starts with a state of its own.
  void begin_session() { state = {.input_session = viewer.input.begin_session()}; }
};

TEST(ViewerRound, AnnouncesViewingAndForwardsItsInput) {
  ViewerRound r;
  r.viewer.input.push(move(0.1, 0.1));  // queued before viewing: never sent
  ASSERT_TRUE(r.round());
  EXPECT_TRUE(r.announced.sent.empty());
  EXPECT_EQ(r.viewer.input.size(), 0u);

  r.viewer.viewing = true;
  r.viewer.input.push(move(0.5, 0.5));
  r.viewer.input.push(button(0, true));
  ASSERT_TRUE(r.round());
  ASSERT_TRUE(r.round());
  EXPECT_EQ(r.announced.sent, (std::vector<net::Message>{net::ScreenCtl{1}}));
  EXPECT_EQ(r.direct.sent,
            (std::vector<net::Message>{net::FocusEnter{50, 50},
                                       net::MouseButton{net::ButtonCode::Left, true}}));
  EXPECT_EQ(r.forwarded, 2u);

  // Closing the viewer stops the stream and forgets the pointer: the next viewing enters anew.
  // The button it still held is let go of first: the page's release may never come.
  r.viewer.input.push(move(0.6, 0.6));
  r.viewer.viewing = false;
  ASSERT_TRUE(r.round());
  EXPECT_EQ(r.announced.sent.back(), net::Message(net::ScreenCtl{0}));
  EXPECT_EQ(r.direct.sent.size(), 3u);
  EXPECT_EQ(r.direct.sent.back(), net::Message(net::MouseButton{net::ButtonCode::Left, false}));
  r.viewer.viewing = true;
  r.viewer.input.push(move(0.6, 0.6));
  ASSERT_TRUE(r.round());
  EXPECT_EQ(r.direct.sent.back(), net::Message(net::FocusEnter{60, 60}));
}

// Input given on the page's last picture when no session runs, or left queued when a session
// ends, reaches no later session: only input given while a session runs is forwarded.
TEST(ViewerRound, ForwardsOnlyInputGivenWhileItsSessionRuns) {
  ViewerRound r;
  r.viewer.viewing = true;
  r.end_session();
  for (std::uint32_t code = 0x41; code < 0x46; ++code)
    r.viewer.input.push(key(code, true, 0));  // no session runs
  r.begin_session();
  ASSERT_TRUE(r.round());
  EXPECT_TRUE(r.direct.sent.empty());

  r.viewer.input.push(key(0x50, true, 0));  // the session ends before it is sent
  r.end_session();
  r.begin_session();
  ASSERT_TRUE(r.round());
  EXPECT_TRUE(r.direct.sent.empty());

  r.viewer.input.push(key(0x51, true, 0));
  ASSERT_TRUE(r.round());
  EXPECT_EQ(r.direct.sent, (std::vector<net::Message>{net::Key{0x51, true, 0}}));
  // Each new session tells its peer that the viewer is open.
  EXPECT_EQ(r.announced.sent, (std::vector<net::Message>{net::ScreenCtl{1}, net::ScreenCtl{1}}));
}

// Keys and buttons the viewer still holds when viewing stops are released, keys with no
// modifiers so that the peer lets go of those it pressed for them; released ones are not.
TEST(ViewerRound, StoppingReleasesWhatTheViewerHolds) {
  ViewerRound r;
  r.viewer.viewing = true;
  for (const auto& event :
       {key(0xA2, true, 2), key(0x43, true, 2), key(0x43, false, 2), key(0x41, true, 1),
        button(1, true), button(0, true), button(0, false)}) {
    r.viewer.input.push(event);
  }
  ASSERT_TRUE(r.round());
  r.direct.sent.clear();
  r.viewer.viewing = false;
  ASSERT_TRUE(r.round());
  EXPECT_EQ(r.direct.sent,
            (std::vector<net::Message>{net::Key{0x41, false, 0}, net::Key{0xA2, false, 0},
                                       net::MouseButton{net::ButtonCode::Right, false}}));
  EXPECT_EQ(r.announced.sent.back(), net::Message(net::ScreenCtl{0}));
  // Nothing is released twice.
  r.viewer.viewing = true;
  ASSERT_TRUE(r.round());
  r.viewer.viewing = false;
  r.direct.sent.clear();
  ASSERT_TRUE(r.round());
  EXPECT_TRUE(r.direct.sent.empty());
}

TEST(ViewerRound, AFailedSendEndsTheRound) {
  ViewerRound r;
  r.viewer.viewing = true;
  r.announced.fail_from = 0;
  EXPECT_FALSE(r.round());

  ViewerRound s;
  s.viewer.viewing = true;
  s.direct.fail_from = 0;
  s.viewer.input.push(button(0, true));
  auto result = s.round();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, net::IoKind::BrokenPipe);
  EXPECT_EQ(s.forwarded, 0u);
}

}  // namespace
}  // namespace qx::engine
