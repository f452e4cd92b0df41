// A controlled engine that injects into the suite's desktop through SendInput, driven over
// loopback by controllers that press keys (with modifier bits) and buttons and then go away:
// by hanging up, by a malformed frame, or by the engine's stop. After each end the system's
// key state is asked: nothing that a session pressed may stay down once that session ended.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/engine_log.h"
#include "engine/supervisor/engine.h"
#include "engine/supervisor/engine_context.h"
#include "net/auth.h"
#include "net/conn.h"
#include "net/frame.h"
#include "platform/windows/windows_input_sink.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "windows_desktop/input_test_support.h"

namespace qx::test {
namespace {

using namespace input;

using namespace std::chrono_literals;

constexpr std::string_view kToken = "token-ctl";

engine::EngineTimings desktop_timings() {
  engine::EngineTimings t;
  t.listen_port = 0;
  t.bind_ip = "127.0.0.1";
  t.bind_retry_window = 2s;
  t.bind_retry_interval = 10ms;
  t.accept_failure_pause = 5ms;
  t.first_frame_timeout = 2s;
  t.session_read_timeout = 50ms;
  t.idle_read_timeouts = 100;
  t.wake_connect_timeout = 500ms;
  t.net.auth_verdict = 2s;
  return t;
}

core::Settings controlled_settings() {
  core::Settings s;
  s.self_id = "pc";
  s.machines.push_back(core::Machine{.id = "pc", .name = "Home", .token = "token-self"});
  s.machines.push_back(core::Machine{.id = "ctl", .name = "Driver", .token = std::string(kToken)});
  // The clipboard watcher would only add threads that play no part here.
  s.clipboard.sync_text = false;
  s.clipboard.sync_files = false;
  s.clipboard.sync_image = false;
  return s;
}

std::string hex_list(const std::vector<int>& keys) {
  std::string out;
  for (int vk : keys)
    out += fmt::format(" 0x{:02X}", vk);
  return out.empty() ? " none" : out;
}

// Keys a controller may press: letters, the modifiers of both sides and generic ones, an
// extended key.
constexpr std::uint32_t kKeys[] = {0x41, 0x42, 0x10, 0xA0, 0xA1, 0x11, 0xA2,
                                   0xA3, 0x12, 0xA4, 0xA5, 0x5B, 0x5C, 0x25};

enum class End { HangUp, Malformed, EngineStop };

class HeldInputDesktop : public testing::Test {
 protected:
  void SetUp() override {
    context_ = std::make_unique<engine::EngineContext>(
        dir_.path(), std::make_shared<platform::WindowsInputSink>(), desktop_timings());
    start();
  }

  void TearDown() override {
    if (handle_.shared) engine::engine_stop(handle_);
    handle_ = {};
    context_.reset();
  }

  void start() {
    handle_ = engine::start_engine(*context_, controlled_settings());
    ASSERT_TRUE(eventually([&] { return handle_.shared->bound_port.load() != 0; }));
  }

  std::optional<net::Conn> connect() {
    const auto address = net::SocketAddress::loopback_v4(engine::listen_port(*handle_.shared));
    auto socket = net::Socket::connect(address, 2s);
    if (!socket) return std::nullopt;
    net::Conn conn = net::conn_new(std::move(*socket));
    if (!net::auth_client(conn, kToken)) return std::nullopt;
    ++accepted_;
    return conn;
  }

  // Lines of the log that say a session ended, counted from where the last call stopped.
  std::size_t sessions_ended() {
    std::ifstream log(core::engine_log_path(dir_.path()), std::ios::binary);
    log.seekg(static_cast<std::streamoff>(log_offset_));
    std::string line;
    while (std::getline(log, line)) {
      if (log.eof()) break;  // a line still being written is read again next time
      log_offset_ += line.size() + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.ends_with("] session ended")) ++ended_;
    }
    return ended_;
  }

  // Presses outnumber releases, so that every session ends holding something.
  static net::Message random_input(std::mt19937& rng) {
    const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    switch (pick(5)) {
      case 0:
      case 1:
      case 2:
        return net::Key{kKeys[pick(std::size(kKeys))], pick(3) != 0,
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
    auto conn = connect();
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
        engine::engine_stop(handle_);
        ASSERT_NO_FATAL_FAILURE(start());
        conn->socket.close();
        break;
    }
  }

  test::TempDir dir_{"qx-held"};
  std::unique_ptr<engine::EngineContext> context_;
  engine::EngineHandle handle_;
  std::size_t accepted_ = 0;
  std::size_t ended_ = 0;
  std::size_t log_offset_ = 0;
  int rounds_holding_ = 0;  // rounds whose session held something down when it ended
};

TEST_F(HeldInputDesktop, NothingStaysDownAfterAnySessionEnd) {
  ASSERT_EQ(hex_list(keys_down()), " none") << "down before the first session";
  std::mt19937 rng(20261213);
  constexpr End kEnds[] = {End::HangUp, End::Malformed, End::EngineStop};
  for (int i = 0; i < 60; ++i) {
    const End end = kEnds[i % std::size(kEnds)];
    ASSERT_NO_FATAL_FAILURE(round(rng, end)) << "round " << i;
    ASSERT_TRUE(eventually([&] { return sessions_ended() == accepted_; }, 10s))
        << "round " << i << ": a session never ended";
    ASSERT_EQ(hex_list(keys_down()), " none")
        << "round " << i << " (end " << static_cast<int>(end) << ") left keys down";
  }
  EXPECT_GT(rounds_holding_, 40) << "too few sessions held anything for their end to release";
}

}  // namespace
}  // namespace qx::test
