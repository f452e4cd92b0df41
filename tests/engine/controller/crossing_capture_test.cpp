// The road from the capture through hook translation and the crossing decisions to the
// messages a peer receives, with a scripted keyboard and mouse.

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "engine/controller/controller_session.h"
#include "engine/controller/crossing.h"
#include "engine/support/recording_sender.h"
#include "platform/fake/scripted_input_capture.h"
#include "support/temp_dir.h"

namespace qx::engine {
namespace {

using net::ButtonCode;
using platform::ScreenPoint;

// Both screens 1920 x 1081, the peer to the right: the middle of the shared edge is at y 540
// on both sides, and the own centre (960, 540.5) is not a whole pixel.
Layout two_screens() {
  Layout layout;
  for (auto [id, x] : {std::pair{"pc", 0.0}, std::pair{"peer", 192.0}}) {
    EXPECT_TRUE(add_layout_machine(layout, {.id = id, .res_w = 1920, .res_h = 1081, .x = x}));
  }
  return layout;
}

core::CrossingConfig test_config() {
  core::CrossingConfig config;
  config.dwell_ms = 0;
  using core::HotkeyAction;
  config.bindings = {{HotkeyAction::switch_control(), 83, 6},  // Ctrl+Alt+S
                     {HotkeyAction::lock(), 76, 6},            // Ctrl+Alt+L
                     {HotkeyAction::go_to("pc"), 50, 6}};      // Ctrl+Alt+2
  return config;
}

// A controller session's input road without its connection: every captured event is
// decided and its actions run at once, the way the session loop does it.
class Road {
 public:
  Road() {
    auto [tx, rx] = core::make_channel<platform::CapturedEvent>();
    events_ = std::move(rx);
    auto started = platform::start_capture(capture, std::move(tx));
    EXPECT_TRUE(started.has_value());
    if (started) handle_.emplace(std::move(*started));
    capture.move_to({1000, 540});  // the first pointer event only gives the capture a reference
  }

  // Decides and runs everything captured so far, warps' own pointer events included.
  void pump() {
    while (auto event = events_.try_recv()) {
      std::optional<PointF> point;
      if (event->point) point = PointF{double(event->point->x), double(event->point->y)};
      state.now_ms += 8;
      auto actions = handle_captured(state, point, event->message);
      ASSERT_TRUE(run_session_actions(out_, actions, "pc", forwarded).has_value());
      remember_warp(state, actions);
    }
  }

  // Decides everything captured so far as one batch, the way the session loop takes what
  // has queued up: the batch's actions run together after the last event.
  void pump_batch() {
    SessionActions actions;
    while (auto event = events_.try_recv()) {
      std::optional<PointF> point;
      if (event->point) point = PointF{double(event->point->x), double(event->point->y)};
      state.now_ms += 8;
      append_actions(actions, handle_captured(state, point, event->message));
    }
    ASSERT_TRUE(run_session_actions(out_, actions, "pc", forwarded).has_value());
    remember_warp(state, actions);
  }

  void move(ScreenPoint to) {
    capture.move_to(to);
    pump();
  }
  bool key(core::KeyCode code, bool pressed) {
    bool swallowed = capture.key(code, pressed);
    pump();
    return swallowed;
  }
  bool button(ButtonCode code, bool pressed) {
    bool swallowed = capture.button(code, pressed);
    pump();
    return swallowed;
  }
  void cross_to_peer() {
    move({1919, 540});
    ASSERT_TRUE(state.remote_active);
  }

  platform::fake::ScriptedInputCapture capture{{1000, 540}};
  test::RecordingSender sender;
  CrossingState state = new_crossing_state(two_screens(), "pc", "peer", test_config());
  std::uint64_t forwarded = 0;

 private:
  qx::test::TempDir dir_{"qx-road"};
  SessionOutputs out_{sender, capture, dir_.path()};
  platform::CaptureReceiver events_;
  std::optional<platform::CaptureHandle> handle_;
};

TEST(CaptureToPeer, ADragAndWheelNotchesArriveInOrder) {
  Road road;
  road.cross_to_peer();
  EXPECT_EQ(road.capture.pointer(), (ScreenPoint{960, 540})) << "parked at the centre";

  road.move({965, 540});
  EXPECT_TRUE(road.button(ButtonCode::Left, true));
  road.move({970, 545});
  road.move({950, 540});
  EXPECT_TRUE(road.button(ButtonCode::Left, false));
  road.capture.wheel(120);
  road.capture.wheel(120);
  road.capture.hwheel(-120);
  road.pump();
  road.key(0xA0, true);
  road.key(0x41, true);
  road.key(0x41, false);
  road.key(0xA0, false);

  const std::vector<net::Message> expected{
      net::FocusEnter{0, 540},  net::MouseMove{5, 0},    net::MouseButton{ButtonCode::Left, true},
      net::MouseMove{10, 5},    net::MouseMove{-10, 0},  net::MouseButton{ButtonCode::Left, false},
      net::MouseWheel{0, 1},    net::MouseWheel{0, 1},   net::MouseWheel{-1, 0},
      net::Key{0xA0, true, 0},  net::Key{0x41, true, 1}, net::Key{0x41, false, 1},
      net::Key{0xA0, false, 1},
  };
  EXPECT_EQ(road.sender.sent, expected);
  EXPECT_EQ(road.forwarded, expected.size());
  EXPECT_EQ(road.state.cursor, (PointF{5, 545})) << "the virtual cursor followed every move";
}

TEST(CaptureToPeer, PointsAfterTheCrossingInTheSameBatchMoveFromTheCrossingPoint) {
  Road road;
  // The pointer reaches the edge and goes on; the hooks report points past the edge, and all
  // of them are decided before the warp to the centre runs.
  for (ScreenPoint p : {ScreenPoint{1919, 500}, ScreenPoint{1919, 510}, ScreenPoint{1923, 520},
                        ScreenPoint{1924, 530}})
    road.capture.move_to(p);
  road.pump_batch();
  ASSERT_TRUE(road.state.remote_active);
  EXPECT_EQ(road.capture.pointer(), (ScreenPoint{960, 540})) << "parked at the centre";
  road.pump_batch();  // the warp's own pointer event
  road.move({958, 540});

  ASSERT_FALSE(road.sender.sent.empty());
  ASSERT_TRUE(std::holds_alternative<net::FocusEnter>(road.sender.sent.front()));
  const double entry_y = std::get<net::FocusEnter>(road.sender.sent.front()).y;
  std::vector<net::MouseMove> moves;
  for (const auto& m : road.sender.sent)
    if (const auto* move = std::get_if<net::MouseMove>(&m)) moves.push_back(*move);
  const std::vector<net::MouseMove> expected{{0, 10}, {4, 10}, {1, 10}, {-2, 0}};
  EXPECT_EQ(moves, expected);
  EXPECT_EQ(road.state.cursor, (PointF{3, entry_y + 30}));
}

// The peer's side as far as held input goes: what it holds pressed, and the rule that a key
// message without a modifier's bit lets go of that modifier's keys.
struct PeerHeld {
  std::set<std::uint32_t> keys;
  std::set<ButtonCode> buttons;

  void apply(const net::Message& m) {
    if (const auto* key = std::get_if<net::Key>(&m)) {
      std::erase_if(keys, [&](std::uint32_t held) {
        auto bit = core::modifier_bit(held);
        return held != key->code && bit && (key->modifiers & *bit) == 0;
      });
      if (key->pressed) {
        keys.insert(key->code);
      } else {
        keys.erase(key->code);
      }
    } else if (const auto* button = std::get_if<net::MouseButton>(&m)) {
      if (button->pressed) {
        buttons.insert(button->button);
      } else {
        buttons.erase(button->button);
      }
    }
  }
};

TEST(CaptureToPeer, NoStuckKeysAfterAnyReturn) {
  struct Case {
    std::string_view name;
    void (*go_home)(Road&);
  };
  const Case cases[] = {
      {"over the screen edge",
       [](Road& r) {
         r.key(0xA0, true);
         r.move({0, 540});
       }},
      {"switch hotkey",
       [](Road& r) {
         r.key(0xA2, true);
         r.key(0xA4, true);
         EXPECT_TRUE(r.key(83, true)) << "the hotkey press never reaches the desktop";
       }},
      {"lock hotkey",
       [](Road& r) {
         r.key(0xA3, true);
         r.key(0xA5, true);
         r.key(76, true);
       }},
      {"goto hotkey",
       [](Road& r) {
         r.key(0xA2, true);
         r.key(0xA4, true);
         r.key(50, true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Road road;
    road.cross_to_peer();
    road.key(0x41, true);
    road.button(ButtonCode::Left, true);
    road.move({980, 530});
    road.button(ButtonCode::Right, true);
    c.go_home(road);

    ASSERT_FALSE(road.state.remote_active);
    EXPECT_FALSE(road.capture.swallowing());
    PeerHeld peer;
    for (const auto& m : road.sender.sent)
      peer.apply(m);
    EXPECT_TRUE(peer.keys.empty()) << *peer.keys.begin();
    EXPECT_TRUE(peer.buttons.empty());

    // Local input reaches the desktop again, and the warp home did not carry control back.
    const auto sent = road.sender.sent.size();
    EXPECT_FALSE(road.button(ButtonCode::Left, false));
    EXPECT_FALSE(road.state.remote_active);
    EXPECT_EQ(road.sender.sent.size(), sent);
  }
}

TEST(CaptureToPeer, ReturningOverTheEdgeLandsOnTheFacingPixel) {
  Road road;
  road.cross_to_peer();
  road.move({0, 540});  // far to the left: the virtual cursor reaches the peer's left edge
  EXPECT_FALSE(road.state.remote_active);
  EXPECT_EQ(road.capture.pointer(), (ScreenPoint{1919, 540}));
  road.move({1919, 541});
  EXPECT_TRUE(road.state.remote_active) << "pushing against the edge again crosses";
}

}  // namespace
}  // namespace qx::engine
