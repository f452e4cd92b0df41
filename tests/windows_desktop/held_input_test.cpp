// A controlled engine that injects into the suite's desktop through SendInput, driven over
// loopback by controllers that press keys (with modifier bits) and buttons and then go away:
// by hanging up, by a malformed frame, or by the engine's stop. After each end the system's
// key state is asked: nothing that a session pressed may stay down once that session ended.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "net/conn.h"
#include "net/frame.h"
#include "platform/windows/windows_input_sink.h"
#include "support/controlled_engine.h"
#include "support/eventually.h"
#include "windows_desktop/input_test_support.h"

namespace qx::test {
namespace {

using namespace input;

using namespace std::chrono_literals;

std::string hex_list(const std::vector<int>& keys) {
  std::string out;
  for (int vk : keys)
    out += fmt::format(" 0x{:02X}", vk);
  return out.empty() ? " none" : out;
}

enum class End { HangUp, Malformed, EngineStop };

class HeldInputDesktop : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine_.start()); }

  // Presses outnumber releases, so that every session ends holding something.
  static net::Message random_input(std::mt19937& rng) {
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    switch (pick(5)) {
      case 0:
      case 1:
      case 2:
        return net::Key{kHeldInputKeys[pick(std::size(kHeldInputKeys))], pick(3) != 0,
                        static_cast<std::uint8_t>(pick(16))};
      case 3:
        return net::MouseButton{static_cast<net::ButtonCode>(pick(5)), pick(3) != 0};
      default:
        return net::MouseMove{static_cast<double>(pick(41) - 20),
                              static_cast<double>(pick(41) - 20)};
    }
  }

  // One burst of input, written as one block so that the session reads it in one go.
  static void send_burst(net::Conn& conn, std::mt19937& rng) {
    net::Bytes block;
    const int count = static_cast<int>(rng() % 10) + 3;
    for (int i = 0; i < count; ++i) {
      const auto frame = net::encode_frame(random_input(rng));
      block.insert(block.end(), frame.begin(), frame.end());
    }
    (void)conn.socket.write_all(block);
  }

  void round(std::mt19937& rng, End end) {
    auto conn = engine_.connect();
    ASSERT_TRUE(conn) << "no session";
    send_burst(*conn, rng);
    // The answer to a Ping comes after the burst went in: what the session holds now is down.
    ASSERT_TRUE(net::conn_send(*conn, net::Ping{}));
    ASSERT_TRUE(conn->socket.set_read_timeout(5s));
    const auto pong = net::conn_recv(*conn);
    ASSERT_TRUE(pong && *pong && std::holds_alternative<net::Pong>(**pong));
    if (!keys_down().empty()) ++rounds_holding_;
    switch (end) {
      case End::HangUp:
        conn->socket.close();
        break;
      case End::Malformed: {
        const net::Bytes bad = {0, 0, 0, 1, 0xEE};
        (void)conn->socket.write_all(bad);
        break;
      }
      case End::EngineStop:
        engine_.stop();
        ASSERT_TRUE(engine_.start());
        conn->socket.close();
        break;
    }
  }

  ControlledEngine engine_{std::make_shared<platform::WindowsInputSink>()};
  int rounds_holding_ = 0;  // rounds whose session held something down when it ended
};

TEST_F(HeldInputDesktop, NothingStaysDownAfterAnySessionEnd) {
  ASSERT_EQ(hex_list(keys_down()), " none") << "down before the first session";
  std::mt19937 rng(20261213);
  constexpr End kEnds[] = {End::HangUp, End::Malformed, End::EngineStop};
  for (int i = 0; i < 60; ++i) {
    const End end = kEnds[i % std::size(kEnds)];
    ASSERT_NO_FATAL_FAILURE(round(rng, end)) << "round " << i;
    ASSERT_TRUE(eventually([&] { return engine_.sessions_ended() == engine_.accepted(); }, 10s))
        << "round " << i << ": a session never ended";
    ASSERT_EQ(hex_list(keys_down()), " none")
        << "round " << i << " (end " << static_cast<int>(end) << ") left keys down";
  }
  EXPECT_GT(rounds_holding_, 40) << "too few sessions held anything for their end to release";
}

// A controller that comes back while its earlier session still holds a key: by the time the
// new session is accepted the key is up, so nothing the new one sends turns into a shortcut.
TEST_F(HeldInputDesktop, ATakeOverLetsGoOfTheEarlierSessionsKeysBeforeItIsAccepted) {
  auto first = engine_.connect();
  ASSERT_TRUE(first);
  ASSERT_TRUE(net::conn_send(*first, net::Key{0xA2, true, 2}));  // left ctrl, ctrl bit
  ASSERT_TRUE(net::conn_send(*first, net::Ping{}));
  ASSERT_TRUE(first->socket.set_read_timeout(5s));
  const auto pong = net::conn_recv(*first);
  ASSERT_TRUE(pong && *pong && std::holds_alternative<net::Pong>(**pong));
  ASSERT_NE(hex_list(keys_down()), " none") << "ctrl is down";

  auto next = engine_.connect();
  ASSERT_TRUE(next);
  EXPECT_EQ(hex_list(keys_down()), " none");
  next->socket.close();
  first->socket.close();
  EXPECT_TRUE(eventually([&] { return engine_.sessions_ended() == engine_.accepted(); }, 10s));
}

// Windows keeps what a program injected after the program is gone. A program killed while its
// controller held Shift and the left button leaves them down; the restarted program lets go of
// them before it accepts its first controller, whose "abc" then arrives in lower case.
TEST_F(HeldInputDesktop, ARestartedProgramLetsGoOfWhatItsPredecessorLeftDown) {
  RecordingWindow window(200, 200, 400, 300);
  ASSERT_TRUE(window.focus());
  ASSERT_TRUE(send_inputs({move_to(400, 350)}));
  // Wine lets go of Shift itself when the X server's keymap, which never saw it go down, comes
  // with a focus or pointer change; Windows keeps it. Once the window has seen those, Shift
  // mostly stays down here too, and the button always does.
  window.settle();
  // The killed program's last input, marked as its injection was.
  const platform::SyntheticInput left_down[] = {
      key(VK_LSHIFT, true), platform::MouseInput{0, 0, 0, platform::kMouseLeftDown}};
  ASSERT_EQ(platform::send_input_records(left_down, platform::kOwnInjectionMark), 2u);
  ASSERT_TRUE(eventually([] { return down(VK_LBUTTON); }));

  auto conn = engine_.connect();
  ASSERT_TRUE(conn);
  EXPECT_EQ(hex_list(keys_down()), " none");
  for (std::uint32_t vk : {0x41, 0x42, 0x43}) {
    ASSERT_TRUE(net::conn_send(*conn, net::Key{vk, true, 0}));
    ASSERT_TRUE(net::conn_send(*conn, net::Key{vk, false, 0}));
  }
  const auto typed = [&] {
    std::string text;
    for (const auto& r : window.received()) {
      if (r.message == WM_CHAR) text += static_cast<char>(r.wparam);
    }
    return text;
  };
  EXPECT_TRUE(eventually([&] { return typed().size() >= 3; }, kInputWait));
  EXPECT_EQ(typed(), "abc");
  conn->socket.close();
  EXPECT_TRUE(eventually([&] { return engine_.sessions_ended() == engine_.accepted(); }, 10s));
}

}  // namespace
}  // namespace qx::test
