#include "engine/relay/relay_pump.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/engine_log.h"
#include "core/sha256.h"
#include "engine/support/engine_harness.h"
#include "engine/support/relay_test_support.h"
#include "support/temp_dir.h"

namespace qx::engine {
namespace {

using namespace std::chrono_literals;
using qx::testing::FakeRelayMessage;
using testing::bytes_of;
using testing::eventually;

net::RelayKey key_of(std::string_view pair_token) {
  return net::relay_e2e_key(core::sha256_digest(pair_token));
}

std::string log_of(const std::filesystem::path& dir) {
  std::ifstream in(core::engine_log_path(dir));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool eventually_logged(const std::filesystem::path& dir, std::string_view text) {
  return eventually([&] { return log_of(dir).find(text) != std::string::npos; });
}

// The binary messages a device sent to the relay, in order.
std::vector<core::Bytes> binaries_from(const qx::testing::FakeRelayServer& relay,
                                       std::string_view device) {
  std::vector<core::Bytes> out;
  for (const auto& m : relay.received(device)) {
    if (m.kind == FakeRelayMessage::Kind::Binary) out.push_back(bytes_of(m.data));
  }
  return out;
}

struct RelayHandshake : ::testing::Test, testing::RelayPair {
  test::TempDir dir{"qx-relay"};
  RelayEnv env = testing::quick_relay_env(dir.path());
  net::RelayKey key = key_of("pair-token");
};

TEST_F(RelayHandshake, BothSidesDeriveMatchingHalves) {
  const net::RelayConn a = connect("tok-a");
  const net::RelayConn b = connect("tok-b");
  auto from_a = std::async(std::launch::async, [&] { return relay_handshake(a, key, {}, env); });
  auto at_b = relay_handshake(b, key, {}, env);
  auto at_a = from_a.get();
  ASSERT_TRUE(at_a.has_value()) << at_a.error();
  ASSERT_TRUE(at_b.has_value()) << at_b.error();

  EXPECT_EQ(at_b->opening.open(at_a->sealing.seal(bytes_of("to b"))), bytes_of("to b"));
  EXPECT_EQ(at_a->opening.open(at_b->sealing.seal(bytes_of("to a"))), bytes_of("to a"));
  // Each side's first binary message is its 8-byte frame.
  const auto frame = binaries_from(relay, "dev-a").front();
  EXPECT_EQ(frame.size(), 8u);
  EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "QXR1");
}

TEST_F(RelayHandshake, TakesAFrameCollectedBeforeThePeerWasSeenWithoutWaiting) {
  env.timings.handshake_limit = 60s;  // a wait would hang the test
  const net::RelayConn a = connect("tok-a");
  const net::NoncePrefix peer{9, 8, 7, 6};
  const auto frame = net::HandshakeFrame{peer}.encode();
  auto crypto =
      relay_handshake(a, key, {core::Bytes(frame.begin(), frame.end()), bytes_of("x")}, env);
  ASSERT_TRUE(crypto.has_value()) << crypto.error();
  EXPECT_EQ(crypto->opening.peer_prefix(), peer);
}

TEST_F(RelayHandshake, RefusesFramesOfAnotherShapeAndLogsThem) {
  struct Case {
    std::string_view name;
    std::string frame;
    bool through_relay;  // sent by the peer after the handshake began, else collected before
    std::string_view logged;
  };
  const Case cases[] = {
      {"nine bytes", "QXR1abcde", false, "handshake frame rejected (len 9, head QXR1)"},
      {"other magic", "QXR2abcd", false, "handshake frame rejected (len 8, head QXR2)"},
      {"other magic from the relay", "XYZ1abcd", true,
       "handshake frame rejected (len 8, head XYZ1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const net::RelayConn a = connect("tok-a");
    std::optional<net::RelayConn> b;
    std::vector<core::Bytes> collected;
    if (c.through_relay) {
      b.emplace(connect("tok-b"));
      ASSERT_TRUE(net::relay_send(*b, bytes_of(c.frame)).has_value());
    } else {
      collected.push_back(bytes_of(c.frame));
    }
    const auto crypto = relay_handshake(a, key, std::move(collected), env);
    ASSERT_FALSE(crypto.has_value());
    EXPECT_EQ(crypto.error(), "relay crypto: bad crypto handshake frame");
    EXPECT_THAT(log_of(dir.path()), ::testing::HasSubstr(c.logged));
  }
}

TEST_F(RelayHandshake, FailsWithoutRandomnessBeforeSendingAnything) {
  env.services.nonce_prefix = [] { return std::optional<net::NoncePrefix>(); };
  const net::RelayConn a = connect("tok-a");
  const auto crypto = relay_handshake(a, key, {}, env);
  ASSERT_FALSE(crypto.has_value());
  EXPECT_EQ(crypto.error(), kHandshakeNoRandomText);
  EXPECT_TRUE(binaries_from(relay, "dev-a").empty());
}

TEST_F(RelayHandshake, EndsOnPeerGoneReplacedAndTimeOut) {
  env.timings.handshake_limit = 200ms;
  {
    const net::RelayConn a = connect("tok-a");
    { const net::RelayConn b = connect("tok-b"); }
    EXPECT_EQ(relay_handshake(a, key, {}, env).error(), kHandshakePeerGoneText);
  }
  for (const bool gone_before_the_send : {false, true}) {
    SCOPED_TRACE(gone_before_the_send ? "connection gone before the send" : "send queued");
    const net::RelayConn a = connect("tok-a");
    const net::RelayConn again = connect("tok-a");
    // A send that finds the connection gone still gives the relay's reason.
    if (gone_before_the_send) {
      ASSERT_TRUE(eventually([&] { return !a.alive(); }));
    }
    EXPECT_EQ(relay_handshake(a, key, {}, env).error(), kHandshakeReplacedText);
  }
  {
    const net::RelayConn a = connect("tok-a");
    const net::RelayConn b = connect("tok-b");  // present, but never sends its frame
    EXPECT_EQ(relay_handshake(a, key, {}, env).error(), kHandshakeTimedOutText);
  }
}

// Two loopback sessions joined by the pumps of both sides through the fake relay: what is
// written to outer_a comes out of outer_b and back.
struct RelayPumps : ::testing::Test, testing::RelayPair {
  test::TempDir dir{"qx-relay"};
  RelayEnv env = testing::quick_relay_env(dir.path());
  std::shared_ptr<net::RelayConn> a, b;
  net::Socket outer_a, outer_b;
  StopFlag stop_a = std::make_shared<std::atomic<bool>>(false);
  StopFlag stop_b = std::make_shared<std::atomic<bool>>(false);
  std::jthread pump_a, pump_b;

  ~RelayPumps() override {
    stop_a->store(true);
    stop_b->store(true);
  }

  void start(std::string_view token_a = "pair-token", std::string_view token_b = "pair-token",
             net::RelayConnectOptions options_a = {}) {
    a = std::make_shared<net::RelayConn>(connect("tok-a", options_a));
    b = std::make_shared<net::RelayConn>(connect("tok-b"));
    auto from_a = std::async(std::launch::async,
                             [&] { return relay_handshake(*a, key_of(token_a), {}, env); });
    auto crypto_b = relay_handshake(*b, key_of(token_b), {}, env);
    auto crypto_a = from_a.get();
    ASSERT_TRUE(crypto_a && crypto_b);

    auto [oa, ia] = testing::socket_pair();
    auto [ob, ib] = testing::socket_pair();
    outer_a = std::move(oa);
    outer_b = std::move(ob);
    pump_a = std::jthread([this, s = std::move(ia), c = std::move(*crypto_a), token_a]() mutable {
      relay_pump_inbound(std::move(s), a, std::move(c), key_of(token_a), stop_a, env);
    });
    pump_b = std::jthread([this, s = std::move(ib), c = std::move(*crypto_b), token_b]() mutable {
      relay_pump_inbound(std::move(s), b, std::move(c), key_of(token_b), stop_b, env);
    });
  }

  // Sealed records as A's pumps would make them, for injecting into B's stream.
  net::RelaySealer sealer_like_a() {
    // A has sent nothing but its handshake frame on its latest connection.
    const auto frame = binaries_from(relay, "dev-a").back();
    net::NoncePrefix prefix{};
    std::copy(frame.begin() + 4, frame.end(), prefix.begin());
    return net::RelaySealer(key_of("pair-token"), prefix);
  }
};

TEST_F(RelayPumps, CarryBothDirectionsAndTheRelaySeesOnlyCiphertext) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string secret = "the quick brown fox types a password";
  ASSERT_TRUE(outer_a.write_all(bytes_of(secret)));
  EXPECT_EQ(testing::read_up_to(outer_b, secret.size()), bytes_of(secret));
  ASSERT_TRUE(outer_b.write_all(bytes_of("pong")));
  EXPECT_EQ(testing::read_up_to(outer_a, 4), bytes_of("pong"));

  for (const auto& device : {"dev-a", "dev-b"}) {
    for (const auto& m : relay.received(device)) {
      EXPECT_EQ(m.data.find("password"), std::string::npos);
      EXPECT_EQ(m.data.find("pong"), std::string::npos);
    }
  }

  // Either end closing ends both pumps and the other end's connection.
  outer_a.close();
  EXPECT_TRUE(testing::closed_by_peer(outer_b));
  pump_a.join();
  pump_b.join();
}

TEST_F(RelayPumps, ABadRecordDropsTheWholeStream) {
  struct Case {
    std::string_view name;
    // The records injected into B's stream, made with a sealer that has A's prefix and key.
    std::function<std::vector<core::Bytes>(net::RelaySealer&)> records;
    std::string_view error;
  };
  const Case cases[] = {
      {"27 bytes", [](net::RelaySealer&) { return std::vector<core::Bytes>{core::Bytes(27, 0)}; },
       "record too short"},
      {"replayed",
       [](net::RelaySealer& s) {
         const auto first = s.seal(bytes_of("once"));
         return std::vector<core::Bytes>{first, s.seal(bytes_of("twice")), first};
       },
       "record out of order (nonce counter mismatch)"},
      {"one flipped ciphertext bit",
       [](net::RelaySealer& s) {
         auto record = s.seal(bytes_of("flip me"));
         record[13] ^= 0x01;
         return std::vector<core::Bytes>{record};
       },
       "AEAD verification failed (wrong key or tampered record)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start());
    net::RelaySealer sealer = sealer_like_a();
    for (const auto& record : c.records(sealer)) {
      relay.send("dev-b", FakeRelayMessage::binary(std::string(record.begin(), record.end())));
    }
    EXPECT_TRUE(testing::closed_by_peer(outer_b));
    EXPECT_TRUE(eventually_logged(
        dir.path(),
        fmt::format("relay bridge: decryption FAILED, dropping the stream: relay crypto: {}",
                    c.error)));
    // Nothing after the bad record was delivered, and A's side ends with the stream.
    EXPECT_TRUE(testing::closed_by_peer(outer_a));
    pump_a.join();
    pump_b.join();
  }
}

TEST_F(RelayPumps, KeysFromDifferentPairTokensFailAtTheFirstRecord) {
  ASSERT_NO_FATAL_FAILURE(start("token-one", "token-two"));
  ASSERT_TRUE(outer_a.write_all(bytes_of("hello")));
  EXPECT_TRUE(testing::closed_by_peer(outer_b));
  EXPECT_TRUE(eventually_logged(dir.path(), "AEAD verification failed"));
}

TEST_F(RelayPumps, StopEndsBothPumpsWithoutTrafficAndClosesTheRelay) {
  ASSERT_NO_FATAL_FAILURE(start());
  stop_a->store(true);
  stop_b->store(true);
  pump_a.join();
  pump_b.join();
  EXPECT_TRUE(testing::closed_by_peer(outer_a));
  EXPECT_TRUE(testing::closed_by_peer(outer_b));
  EXPECT_TRUE(eventually([&] { return !a->alive() && !b->alive(); }));
}

// While the relay takes nothing, A's outbound pump keeps about one record in the relay's
// queue and leaves the rest in the session's socket, where the session's writer can still put
// input ahead of file data; once the relay takes again, everything arrives, in order.
TEST_F(RelayPumps, WhileTheRelayTakesNothingThePumpHoldsOneRecordAndLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  core::Bytes data(24 * 1024 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>((i * 7919) >> 8);
  ASSERT_TRUE(relay.pause_reading("dev-a", true));
  std::atomic<std::size_t> written{0};
  std::jthread writer([&] {
    for (std::size_t at = 0; at < data.size();) {
      auto n = outer_a.write(
          std::span(data).subspan(at, std::min<std::size_t>(65536, data.size() - at)));
      if (!n) return;
      at += *n;
      written.store(at);
    }
  });
  // The writer stops once everything between it and the relay is full.
  ASSERT_TRUE(eventually([&] {
    const std::size_t before = written.load();
    std::this_thread::sleep_for(100ms);
    return a->queued_bytes() > 0 && written.load() == before;
  }));
  EXPECT_LT(a->queued_bytes(), 2 * net::kMaxRecordPlaintext);
  ASSERT_TRUE(relay.pause_reading("dev-a", false));
  EXPECT_TRUE(testing::read_up_to(outer_b, data.size()) == data);
}

// The relay dropping A while A's pump waits for room in the relay's queue ends A's pumps without
// their stop flag: the outbound pump sees the connection gone instead of waiting for ever.
TEST_F(RelayPumps, ARelayDroppedWhileThePumpWaitsEndsThePumps) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(relay.pause_reading("dev-a", true));
  std::jthread writer([&] { (void)outer_a.write_all(core::Bytes(8 * 1024 * 1024, 5)); });
  ASSERT_TRUE(eventually([&] { return a->queued_bytes() >= net::kMaxRecordPlaintext; }));
  ASSERT_TRUE(relay.drop("dev-a"));

  auto ended = std::async(std::launch::async, [&] { pump_a.join(); });
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stop_a->load());
  EXPECT_EQ(net::relay_send(*a, {1}).error().text, "relay connection is gone");
  EXPECT_TRUE(testing::closed_by_peer(outer_a));
  stop_a->store(true);  // lets the test end even when the pump hangs
  ended.wait();
}

}  // namespace
}  // namespace qx::engine
