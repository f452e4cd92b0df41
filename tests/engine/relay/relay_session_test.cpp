// Relay sessions between a bridge of the controlling side and the responder of a real
// controlled engine, through the fake relay and the fake account service.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "account/session_store.h"
#include "core/engine_log.h"
#include "core/hex.h"
#include "core/private_file.h"
#include "core/sha256.h"
#include "engine/relay/relay_authorize.h"
#include "engine/relay/relay_bridge.h"
#include "engine/relay/relay_responder.h"
#include "engine/relay/relay_signal.h"
#include "engine/relay/seen_prefixes.h"
#include "engine/support/engine_harness.h"
#include "engine/support/relay_test_support.h"
#include "support/temp_dir.h"

namespace qx::engine {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::RawController;

constexpr std::string_view kPairToken = "pair-token";

EngineTimings relay_engine_timings() {
  EngineTimings t = testing::fast_timings();
  t.relay = testing::quick_relay_timings();
  return t;
}

template <class M>
bool is(const std::optional<net::Message>& m) {
  return m && std::holds_alternative<M>(*m);
}

struct RelaySession : ::testing::Test {
  qx::testing::FakeAccountService service;
  // Like a relay that keeps a signal for a device until it arrives: the responder's candidates
  // reach a controller that comes later.
  qx::testing::FakeRelayServer relay{{.hold_signals = true}};
  test::ScopedEnv auth_api{"QUORVEX_AUTH_API", service.base_url()};
  test::ScopedEnv relay_address{"QUORVEX_RELAY_URL", relay.url()};
  // The controlled machine: a real engine whose responder serves the controller's grant.
  testing::EngineHarness engine{relay_engine_timings()};
  testing::AccountSide controlled{service, engine.dir.path()};
  // The controlling machine, reduced to its bridge.
  test::TempDir controller_dir{"qx-ctl"};
  testing::AccountSide controller{service, controller_dir.path()};
  RelayEnv controller_env = testing::quick_relay_env(controller_dir.path());

  RelaySession() {
    service.configure({{"relay_token_format", "relay-{from}-{to}"}});
    engine.context->relay.account = controlled.context.get();
    engine.context->workers.relay_responder = relay_responder_worker;
    controller_env.services.account = controller.context.get();
  }

  // The engine's threads use the account side, which goes first: end the engine before.
  ~RelaySession() override {
    engine.stop();
    engine.handle = EngineHandle();
    engine.context.reset();
  }

  void grant(std::string_view digest) {
    ASSERT_TRUE(core::write_text_file(
        engine.dir / "preauth.json",
        fmt::format(R"({{"grants": [{{"device_id": "{}", "digest": "{}", "name": "Laptop"}}]}})",
                    controller.device_id, digest)));
  }

  // Starts the engine, then lets both machines into the relay. With seen_at_listener the relay
  // reports the controlled machine at its listener's address, as when no NAT stands between.
  void start(bool seen_at_listener = false) {
    engine.start();
    const auto& ctl = controller.device_id;
    const auto& ctd = controlled.device_id;
    relay.add_device(fmt::format("relay-{}-{}", ctl, ctd), ctl, ctd);
    relay.add_device(fmt::format("relay-{}-{}", ctd, ctl), ctd, ctl,
                     seen_at_listener ? std::optional(fmt::format("127.0.0.1:{}", engine.port()))
                                      : std::nullopt);
  }

  // Grants the controller's pair token, starts both machines and waits until the responder
  // is in the relay waiting for the controller.
  void start_granted(bool seen_at_listener = false) {
    grant(core::hex_encode(core::sha256_digest(kPairToken)));
    start(seen_at_listener);
    ASSERT_TRUE(engine.eventually_logged("relay responder: connected, waiting for Laptop"));
  }

  std::expected<std::unique_ptr<LoopbackRelayBridge>, std::string> open_bridge() {
    return open_relay_bridge(RelayBridgeRequest{.config_dir = controller_dir.path(),
                                                .api_base = service.base_url(),
                                                .device_id = controlled.device_id,
                                                .token = std::string(kPairToken)},
                             controller_env);
  }

  // One short session through a new bridge: `message`, then a Ping that must get its Pong.
  void run_session(const net::Message& message) {
    auto bridge = open_bridge();
    ASSERT_TRUE(bridge.has_value()) << bridge.error();
    RawController ctl((*bridge)->port());
    ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate(kPairToken)));
    ctl.send(message);
    ctl.send(net::Ping{});
    ASSERT_TRUE(is<net::Pong>(ctl.receive()));
  }

  // What the relay took from `device` as binary messages (handshake frames and records).
  std::vector<core::Bytes> recorded_from(const std::string& device) const {
    std::vector<core::Bytes> recorded;
    for (const auto& m : relay.received(device)) {
      if (m.kind == qx::testing::FakeRelayMessage::Kind::Binary) {
        recorded.push_back(testing::bytes_of(m.data));
      }
    }
    return recorded;
  }

  // A relay connection with the token of `from` reaching `to`, as either side's would be.
  net::IoResult<net::RelayConn> join_relay(const std::string& from, const std::string& to) const {
    return net::relay_connect(relay.url(), fmt::format("relay-{}-{}", from, to),
                              controller_env.connect_options());
  }

  std::string log_of_controller() const {
    return core::read_text_file(core::engine_log_path(controller_dir.path())).value_or("");
  }

  std::size_t times_logged(std::string_view text) const {
    const std::string log = engine.log_text();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
      ++n;
    return n;
  }
};

TEST_F(RelaySession, ServesAGrantedPeerThroughTheEncryptedRelay) {
  ASSERT_NO_FATAL_FAILURE(start_granted());

  auto bridge = open_bridge();
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  EXPECT_EQ((*bridge)->path(), "relay");
  EXPECT_EQ((*bridge)->label(), "经跨网络中继连接");
  EXPECT_EQ((*bridge)->local_address().ip_text(), "127.0.0.1");
  EXPECT_TRUE(eventually([&] {
    return engine.shared().relay_peer_device.get() == controller.device_id;
  })) << "set from before the handshake";

  {
    RawController ctl((*bridge)->port());
    ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate(kPairToken)));
    ASSERT_TRUE(engine.eventually_phase("connected"));
    EXPECT_EQ(engine.status().path, "relay");
    EXPECT_EQ(engine.status().peer_id, "acct-" + controller.device_id);
    ctl.send(net::Key{0x41, true, 0});
    ctl.send(net::Ping{});
    EXPECT_TRUE(is<net::Pong>(ctl.receive()));
    EXPECT_EQ(engine.sink->records(),
              (std::vector<platform::SyntheticInput>{platform::KeyboardInput{0x41, 0, 0}}));
    EXPECT_EQ(engine.shared().relay_peer_device.get(), controller.device_id);
  }
  EXPECT_TRUE(eventually([&] { return !engine.shared().relay_peer_device.get(); }));

  // The relay carried only sealed records: the Auth frame's digest never crossed it in clear.
  const auto digest = core::sha256_digest(kPairToken);
  const std::string digest_bytes(digest.begin(), digest.end());
  std::size_t binaries = 0;
  for (const auto& device : {controller.device_id, controlled.device_id}) {
    for (const auto& m : relay.received(device)) {
      if (m.kind != qx::testing::FakeRelayMessage::Kind::Binary) continue;
      ++binaries;
      EXPECT_EQ(m.data.find(digest_bytes), std::string::npos);
    }
  }
  EXPECT_GT(binaries, 4u);

  // The served session took the relay connection with it: the responder connects again. The
  // end is seen either right after the session ("中继连接已断开，重新连接") or, when the close
  // arrives a moment later, while it waits for the next peer ("中继连接断开：…").
  EXPECT_TRUE(engine.eventually_logged("relay responder: 中继连接"));
  EXPECT_TRUE(eventually([&] { return times_logged("connected, waiting for Laptop") >= 2; }));
}

// A recorded relay session (the controller's handshake frame and records) played back later,
// with the controller switched off, is refused before anything reaches the listener.
TEST_F(RelaySession, ARecordedSessionPlayedBackIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start_granted());
  ASSERT_NO_FATAL_FAILURE(run_session(net::Key{0x41, true, 0}));
  // The press, and its release when the session ended.
  ASSERT_TRUE(eventually([&] { return engine.sink->records().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return times_logged("connected, waiting for Laptop") >= 2; }));

  const std::vector<core::Bytes> recorded = recorded_from(controller.device_id);
  ASSERT_GT(recorded.size(), 2u);
  auto replayer = join_relay(controller.device_id, controlled.device_id);
  ASSERT_TRUE(replayer.has_value()) << replayer.error().text;
  ASSERT_TRUE(eventually([&] { return relay.connected(controlled.device_id); }));
  for (const auto& record : recorded)
    ASSERT_TRUE(net::relay_send(*replayer, record));

  EXPECT_TRUE(engine.eventually_logged(kReplayedPrefixText));
  EXPECT_EQ(engine.sink->records().size(), 2u);
  EXPECT_NE(engine.status().phase, "connected");
}

// The other half of a recorded session: the controlled side's handshake frame and records
// played back to the controlling side when it next connects, with the real responder gone.
TEST_F(RelaySession, TheBridgeRefusesTheControlledSidesHalfPlayedBack) {
  ASSERT_NO_FATAL_FAILURE(start_granted());
  ASSERT_NO_FATAL_FAILURE(run_session(net::ClipboardText{"old clipboard"}));
  ASSERT_TRUE(eventually([&] { return times_logged("connected, waiting for Laptop") >= 2; }));
  engine.stop();
  ASSERT_TRUE(eventually([&] { return !relay.connected(controlled.device_id); }));

  const std::vector<core::Bytes> recorded = recorded_from(controlled.device_id);
  ASSERT_GT(recorded.size(), 2u);
  auto replayer = join_relay(controlled.device_id, controller.device_id);
  ASSERT_TRUE(replayer.has_value()) << replayer.error().text;
  std::jthread playback([&] {
    if (!eventually([&] { return relay.connected(controller.device_id); })) return;
    for (const auto& record : recorded)
      (void)net::relay_send(*replayer, record);
  });

  EXPECT_EQ(open_bridge(), std::unexpected(std::string(kReplayedPrefixText)));
}

// Anybody can send a handshake frame: a made-up prefix whose records never open is not
// remembered, so it cannot push a real one out of the bounded memory.
TEST_F(RelaySession, APrefixIsRememberedOnlyOnceItsFirstRecordOpens) {
  ASSERT_NO_FATAL_FAILURE(start_granted());
  const net::RelayKey key = net::relay_e2e_key(core::sha256_digest(kPairToken));
  const net::NoncePrefix made_up{0x51, 0x0f, 0xa7, 0x3c};

  {
    auto forger = join_relay(controller.device_id, controlled.device_id);
    ASSERT_TRUE(forger.has_value()) << forger.error().text;
    const auto frame = net::HandshakeFrame{made_up}.encode();
    ASSERT_TRUE(net::relay_send(*forger, core::Bytes(frame.begin(), frame.end())));
    ASSERT_TRUE(net::relay_send(*forger, core::Bytes(40, 0x17)));
    EXPECT_TRUE(engine.eventually_logged("relay bridge: decryption FAILED"));
    EXPECT_FALSE(prefix_seen(engine.dir.path(), key, made_up));
    ASSERT_TRUE(eventually([&] { return times_logged("connected, waiting for Laptop") >= 2; }));
  }

  // A real session's prefix is remembered once its first record opened.
  auto bridge = open_bridge();
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  RawController ctl((*bridge)->port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate(kPairToken)));
  const auto sent = relay.received(controller.device_id);
  const auto last_frame = std::ranges::find_if(sent.rbegin(), sent.rend(), [](const auto& m) {
    return m.kind == qx::testing::FakeRelayMessage::Kind::Binary && m.data.size() == 8;
  });
  ASSERT_NE(last_frame, sent.rend());
  net::NoncePrefix real{};
  std::copy(last_frame->data.begin() + 4, last_frame->data.end(), real.begin());
  EXPECT_TRUE(eventually([&] { return prefix_seen(engine.dir.path(), key, real); }));
}

TEST_F(RelaySession, GoesDirectWhenThePeersObservedAddressAnswersTheAuth) {
  // Both machines of this test share the loopback interface: the controlling one counts none
  // of it as its own.
  controller_env.services.own_address = [](const net::SocketAddress&) { return false; };
  ASSERT_NO_FATAL_FAILURE(start_granted(true));

  auto bridge = open_bridge();
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  EXPECT_EQ((*bridge)->path(), "lan");
  EXPECT_EQ((*bridge)->label(), "打洞直连");
  EXPECT_THAT(log_of_controller(),
              ::testing::HasSubstr("relay bridge: punch succeeded, session goes direct"));

  RawController ctl((*bridge)->port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate(kPairToken)));
  ctl.send(net::Key{0x42, true, 0});
  ctl.send(net::Ping{});
  EXPECT_TRUE(is<net::Pong>(ctl.receive()));
  EXPECT_EQ(engine.sink->records(),
            (std::vector<platform::SyntheticInput>{platform::KeyboardInput{0x42, 0, 0}}));

  // The peer's engine ending the direct connection closes the local one too.
  engine.stop();
  EXPECT_TRUE(ctl.closed_by_peer());
  (*bridge)->close();
}

// A relay naming an address of this machine as the peer's (here loopback, where a listener
// answers the Auth) must not turn the session into one with a listener of this machine.
TEST_F(RelaySession, TheDirectAttemptNeverGoesToAnAddressOfThisMachine) {
  ASSERT_NO_FATAL_FAILURE(start_granted(true));

  auto bridge = open_bridge();
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  EXPECT_EQ((*bridge)->path(), "relay");
  EXPECT_THAT(log_of_controller(),
              ::testing::HasSubstr(fmt::format(
                  "relay bridge: direct attempt skipped: 127.0.0.1:{} is an address of this "
                  "machine",
                  engine.port())));
  EXPECT_THAT(log_of_controller(), ::testing::Not(::testing::HasSubstr("punch succeeded")));
}

// A relay that names a silent listener holds the bridge in its direct attempt, waiting for an
// Auth verdict that never comes; what it floods meanwhile waits in the relay, not in this
// program's memory.
TEST_F(RelaySession, AFloodDuringTheDirectAttemptWaitsInTheRelay) {
  controller_env.services.own_address = [](const net::SocketAddress&) { return false; };
  controller_env.net.auth_verdict = 5s;
  auto silent = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
  ASSERT_TRUE(silent.has_value());
  std::optional<net::TcpListener::Accepted> held;
  std::atomic<bool> punched{false};
  std::jthread holder([&] {
    if (auto accepted = silent->accept()) held = std::move(*accepted);
    punched = true;
  });

  start();
  // The controlled machine is only a stand-in that offers the silent listener.
  auto stand_in = join_relay(controlled.device_id, controller.device_id);
  ASSERT_TRUE(stand_in.has_value()) << stand_in.error().text;
  const CandidatesSignal offer{{silent->local_address()->to_string()}};
  ASSERT_TRUE(net::relay_send_signal(*stand_in, offer.to_json()));
  auto bridge = std::async(std::launch::async, [&] { return open_bridge(); });
  ASSERT_TRUE(eventually([&] { return punched.load(); }));

  constexpr std::size_t kChunk = 64 * 1024;
  constexpr std::size_t kFlood = 64u << 20;
  for (std::size_t sent = 0; sent < kFlood; sent += kChunk) {
    ASSERT_TRUE(relay.send(controller.device_id,
                           qx::testing::FakeRelayMessage::binary(std::string(kChunk, 'f'))));
  }
  // The bridge takes its event budget and what the sockets between hold, nothing more.
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_GT(relay.unsent_bytes(controller.device_id), kFlood / 2);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(bridge.get().has_value());
}

TEST_F(RelaySession, ABridgeServesOnlyItsFirstConnectionAndClosesWithoutOne) {
  grant(core::hex_encode(core::sha256_digest(kPairToken)));
  start();
  {
    auto unused = open_bridge();
    ASSERT_TRUE(unused.has_value()) << unused.error();
    close_relay_bridge(**unused);
    close_relay_bridge(**unused);  // a second close only sets the flag
    EXPECT_TRUE(eventually([&] { return !relay.connected(controller.device_id); }));
  }
  ASSERT_TRUE(eventually([&] { return times_logged("connected, waiting for Laptop") >= 2; }));
  auto bridge = open_bridge();
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  RawController first((*bridge)->port());
  ASSERT_TRUE(is<net::AuthOk>(first.authenticate(kPairToken)));
  EXPECT_FALSE(net::Socket::connect((*bridge)->local_address(), 1s).has_value());
}

TEST_F(RelaySession, BridgeFailuresAreTheUsersSentences) {
  controller_env.timings.bridge_peer_wait = 200ms;
  start();  // no grant: nobody answers for the controlled machine
  EXPECT_EQ(open_bridge(), std::unexpected(std::string(kBridgePeerWaitText)));

  service.configure({{"relay_token_format", "unknown-{from}"}});
  const auto refused = open_bridge();
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), ::testing::StartsWith("连不上跨网络中继："));

  account::delete_session(controller_dir.path());
  EXPECT_EQ(open_bridge(), std::unexpected(std::string(kRelayNeedsLoginText)));
}

TEST_F(RelaySession, ResponderCyclesThatFailAreLoggedAndRetried) {
  grant(std::string(63, 'a'));
  start();
  EXPECT_TRUE(
      eventually([&] { return times_logged("relay responder: 预授权记录里的摘要格式不对") >= 3; }));
  engine.stop();
  EXPECT_FALSE(engine.log_has("relay responder: connected"));
}

TEST_F(RelaySession, ResponderNeedsASignedInAccount) {
  grant(core::hex_encode(core::sha256_digest(kPairToken)));
  account::delete_session(engine.dir.path());
  start();
  EXPECT_TRUE(eventually(
      [&] { return times_logged(fmt::format("relay responder: {}", kRelayNeedsLoginText)) >= 2; }));
}

TEST_F(RelaySession, StoppingTheEngineWhileWaitingClosesTheRelayConnection) {
  ASSERT_NO_FATAL_FAILURE(start_granted());
  ASSERT_TRUE(eventually([&] { return relay.connected(controlled.device_id); }));
  engine.stop();
  EXPECT_TRUE(eventually([&] { return !relay.connected(controlled.device_id); }));
}

}  // namespace
}  // namespace qx::engine
