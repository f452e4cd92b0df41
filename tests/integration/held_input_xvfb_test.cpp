// A controlled engine that injects into a real X display, driven by controllers that press
// keys and buttons in random order and then go away in every way a session can end. After
// each end the X server itself is asked which keys and buttons are down: nothing that a
// session pressed may stay down once that session has ended.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/controlled/injector.h"
#include "net/conn.h"
#include "net/frame.h"
#include "platform/linux/x11_input_sink.h"
#include "platform/x_test_client.h"
#include "platform/xvfb_server.h"
#include "support/controlled_engine.h"
#include "support/eventually.h"

// Last: Xlib defines names (None, Status) that other headers use.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace qx::integration {
namespace {

using namespace std::chrono_literals;
using qx::test::eventually;

// What the X server says is down: keycodes and pointer buttons 1 to 5.
struct DownState {
  std::vector<int> keycodes;
  std::vector<int> buttons;
  bool clear() const { return keycodes.empty() && buttons.empty(); }
  std::string text() const {
    std::string out = "keycodes";
    for (int k : keycodes)
      out += " " + std::to_string(k);
    out += ", buttons";
    for (int b : buttons)
      out += " " + std::to_string(b);
    return out;
  }
};

class XState {
 public:
  explicit XState(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~XState() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  DownState down() {
    DownState out;
    std::array<char, 32> keys{};
    XQueryKeymap(display_, keys.data());
    for (int code = 0; code < 256; ++code) {
      if (keys[code / 8] & (1 << (code % 8))) out.keycodes.push_back(code);
    }
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    constexpr unsigned kButtonMasks[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask,
                                         Button5Mask};
    for (int b = 0; b < 5; ++b) {
      if (mask & kButtonMasks[b]) out.buttons.push_back(b + 1);
    }
    return out;
  }

 private:
  Display* display_;
};

enum class End { HangUp, Reset, Supersede, Malformed, Restart };

class HeldInputXvfb : public testing::Test {
 protected:
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << server_.problem();
    auto sink = platform::X11InputSink::open(server_.display());
    ASSERT_TRUE(sink.has_value()) << sink.error();
    state_ = std::make_unique<XState>(server_.display());
    ASSERT_TRUE(state_->open());
    engine_ = std::make_unique<test::ControlledEngine>(
        std::shared_ptr<platform::InputSink>(std::move(*sink)));
    ASSERT_TRUE(engine_->start());
  }

  net::Message random_input(std::mt19937& rng) {
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    switch (pick(4)) {
      case 0:
      case 1:
        return net::Key{test::kHeldInputKeys[pick(std::size(test::kHeldInputKeys))], pick(2) == 0,
                        static_cast<std::uint8_t>(pick(16))};
      case 2:
        return net::MouseButton{static_cast<net::ButtonCode>(pick(5)), pick(2) == 0};
      default:
        if (pick(2) == 0) return net::MouseWheel{0, pick(2) == 0 ? 1.0 : -1.0};
        return net::MouseMove{static_cast<double>(pick(41) - 20),
                              static_cast<double>(pick(41) - 20)};
    }
  }

  // One random burst of input, written as one block so that the session reads it in one go.
  void send_burst(net::Conn& conn, std::mt19937& rng) {
    net::Bytes block;
    const int count = static_cast<int>(rng() % 10) + 1;
    for (int i = 0; i < count; ++i) {
      const auto frame =
          net::encode_frame(rng() % 8 == 0 ? net::Message{net::Ping{}} : random_input(rng));
      block.insert(block.end(), frame.begin(), frame.end());
    }
    (void)conn.socket.write_all(block);
  }

  static void reset(net::Conn& conn) {
    const linger abort{1, 0};
    ::setsockopt(conn.socket.native(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    conn.socket.close();
  }

  // Runs one round: a controller, its input, one way of ending. False when a connection
  // could not be made (the failure is reported).
  bool round(std::mt19937& rng, End end) {
    auto conn = engine_->connect();
    if (!conn) {
      ADD_FAILURE() << "no session";
      return false;
    }
    send_burst(*conn, rng);
    switch (end) {
      case End::HangUp:
        conn->socket.close();
        break;
      case End::Reset:
        reset(*conn);
        break;
      case End::Malformed: {
        const net::Bytes bad = {0, 0, 0, 1, 0xEE};
        (void)conn->socket.write_all(bad);
        break;
      }
      case End::Supersede: {
        auto next = engine_->connect();
        if (!next) {
          ADD_FAILURE() << "no superseding session";
          return false;
        }
        send_burst(*conn, rng);  // the old session may still read this
        conn->socket.close();
        send_burst(*next, rng);
        next->socket.close();
        break;
      }
      case End::Restart:
        engine_->stop();
        if (!engine_->start()) {
          ADD_FAILURE() << "the engine did not start again";
          return false;
        }
        conn->socket.close();
        break;
    }
    return true;
  }

  test::XvfbServer server_;
  std::unique_ptr<XState> state_;
  std::unique_ptr<test::ControlledEngine> engine_;
};

TEST_F(HeldInputXvfb, NothingStaysDownAfterAnySessionEnd) {
  std::mt19937 rng(20261212);
  constexpr int kRounds = 1500;
  for (int i = 0; i < kRounds; ++i) {
    const unsigned roll = rng() % 100;
    const End end = roll < 35   ? End::HangUp
                    : roll < 55 ? End::Reset
                    : roll < 75 ? End::Supersede
                    : roll < 98 ? End::Malformed
                                : End::Restart;
    if (!round(rng, end)) return;
    ASSERT_TRUE(eventually([&] { return engine_->sessions_ended() == engine_->accepted(); }, 5s))
        << "round " << i << ": a session never ended";
    const DownState down = state_->down();
    ASSERT_TRUE(down.clear()) << "round " << i << " (end " << static_cast<int>(end)
                              << ") left down: " << down.text();
  }
}

// The next controller arrives as soon as the display shows nothing down, so sessions overlap:
// a new one supersedes the last while that one still works through its input.
TEST_F(HeldInputXvfb, OverlappingSessionsLeaveNothingDown) {
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i) {
    auto conn = engine_->connect();
    ASSERT_TRUE(conn) << "round " << i;
    (void)net::conn_send(*conn, net::Key{0x41, true, 10});  // ctrl|win
    (void)net::conn_send(*conn, net::Key{0x41, false, 0});
    if (rng() % 4 == 0) send_burst(*conn, rng);
    conn->socket.close();
    ASSERT_TRUE(eventually([&] { return state_->down().clear(); }, 5s))
        << "round " << i << " left down: " << state_->down().text();
  }
  ASSERT_TRUE(eventually([&] { return engine_->sessions_ended() == engine_->accepted(); }, 5s));
  EXPECT_TRUE(state_->down().clear()) << state_->down().text();
}

// A controller that comes back while its earlier session still holds a key: by the time the
// new session is accepted the key is up, so nothing the new one sends turns into a shortcut.
TEST_F(HeldInputXvfb, ATakeOverLetsGoOfTheEarlierSessionsKeysBeforeItIsAccepted) {
  auto first = engine_->connect();
  ASSERT_TRUE(first);
  ASSERT_TRUE(net::conn_send(*first, net::Key{0xA2, true, 2}));  // left ctrl, ctrl bit
  ASSERT_TRUE(net::conn_send(*first, net::Ping{}));
  auto pong = net::conn_recv(*first);
  ASSERT_TRUE(pong && *pong && std::holds_alternative<net::Pong>(**pong));
  ASSERT_FALSE(state_->down().clear()) << "ctrl is down";

  auto next = engine_->connect();
  ASSERT_TRUE(next);
  EXPECT_TRUE(state_->down().clear()) << state_->down().text();
  next->socket.close();
  first->socket.close();
  EXPECT_TRUE(eventually([&] { return engine_->sessions_ended() == engine_->accepted(); }, 5s));
}

// The X server keeps what XTest pressed after the client that pressed it is gone. A program
// killed while its controller held Shift and the left button leaves them down; the restarted
// program lets go of them before it accepts its first controller, whose "abc" then arrives in
// lower case.
TEST_F(HeldInputXvfb, ARestartedProgramLetsGoOfWhatItsPredecessorLeftDown) {
  test::XTestClient window(server_.display());
  ASSERT_TRUE(window.show_window());
  {
    auto killed = platform::X11InputSink::open(server_.display());
    ASSERT_TRUE(killed.has_value());
    engine::InjectorState injector = engine::make_injector_state(**killed);
    ASSERT_TRUE(engine::apply_input(injector, net::Key{0xA0, true, 1}));  // left shift
    ASSERT_TRUE(engine::apply_input(injector, net::MouseButton{net::ButtonCode::Left, true}));
  }
  ASSERT_FALSE(state_->down().clear()) << "the display keeps them down";
  (void)window.take_events();

  auto conn = engine_->connect();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(state_->down().clear()) << state_->down().text();
  for (std::uint32_t key : {0x41, 0x42, 0x43}) {
    ASSERT_TRUE(net::conn_send(*conn, net::Key{key, true, 0}));
    ASSERT_TRUE(net::conn_send(*conn, net::Key{key, false, 0}));
  }
  using Seen = test::XTestClient::Seen;
  using K = Seen::Kind;
  const std::vector<Seen> expected = {
      {K::KeyUp, XK_Shift_L, true}, {K::ButtonUp, 1}, {K::KeyDown, XK_a}, {K::KeyUp, XK_a},
      {K::KeyDown, XK_b},           {K::KeyUp, XK_b}, {K::KeyDown, XK_c}, {K::KeyUp, XK_c},
  };
  EXPECT_EQ(window.wait_events(expected.size(), 5s), expected);
  conn->socket.close();
  EXPECT_TRUE(eventually([&] { return engine_->sessions_ended() == engine_->accepted(); }, 5s));
}

}  // namespace
}  // namespace qx::integration
