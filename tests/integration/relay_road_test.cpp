// A controlling engine reaches a controlled engine of the same account that it has no direct
// address for: both sign in to the account service and meet at the relay, where the bridge of
// the controlling side and the responder of the controlled side carry the ordinary session,
// sealed end to end, or over a direct connection when the relay saw one that answers. Where the
// Python account service cannot run (Windows), its one request on this road, the relay
// authorisation, is answered inside the test; the relay and both engines are the same.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/hex.h"
#include "core/private_file.h"
#include "core/sha256.h"
#include "engine/relay/relay_bridge.h"
#include "engine/relay/relay_responder.h"
#include "engine/support/relay_test_support.h"
#include "engine_node.h"
#include "fakes/fake_relay_server.h"
#ifdef _WIN32
#include "engine/support/scripted_relay_account.h"
#else
#include "fakes/fake_account_service.h"
#endif

namespace qx::integration {
namespace {

constexpr std::string_view kPairToken = "tok-ab";

#ifdef _WIN32
using AccountService = engine::testing::ScriptedRelayAccount;
using AccountSide = engine::testing::ScriptedAccountSide;
#else
using AccountService = qx::testing::FakeAccountService;
using AccountSide = engine::testing::AccountSide;
#endif

// A controls B, which stands to A's right and is recorded with the relay path.
struct RelayRoad : ::testing::Test {
  AccountService service;
  qx::testing::FakeRelayServer relay{{.hold_signals = true}};
  test::ScopedEnv auth_api{"QUORVEX_AUTH_API", service.base_url()};
  test::ScopedEnv relay_address{"QUORVEX_RELAY_URL", relay.url()};
  EngineNode a{"a", "Alpha", "127.0.0.2"};
  EngineNode b{"b", "Bravo", "127.0.0.3"};
  AccountSide a_account{service, a.dir.path()};
  AccountSide b_account{service, b.dir.path()};

  RelayRoad() {
    service.configure({{"relay_token_format", "relay-{from}-{to}"}});
    a.context->relay.account = a_account.context.get();
    a.context->controller.open_relay_bridge = engine::relay_bridge_opener(*a.context);
    b.context->relay.account = b_account.context.get();
    b.context->workers.relay_responder = engine::relay_responder_worker;
    // The two machines share the loopback interface: each owns only its node's address.
    for (EngineNode* node : {&a, &b}) {
      node->context->relay.own_address = [ip = node->ip](const net::SocketAddress& address) {
        return address.ip_text() == ip;
      };
    }
    // B holds a grant for A, given by the account service for the pair token.
    EXPECT_TRUE(core::write_text_file(
        b.dir / "preauth.json",
        fmt::format(R"({{"grants": [{{"device_id": "{}", "digest": "{}", "name": "Alpha"}}]}})",
                    a_account.device_id, core::hex_encode(core::sha256_digest(kPairToken)))));
  }

  // The engines use the account sides, which go first: end the engines before.
  ~RelayRoad() override {
    for (EngineNode* node : {&a, &b}) {
      node->stop();
      node->handle = engine::EngineHandle();
      node->context.reset();
    }
  }

  // With seen_at_listener the relay reports B at its listener's address, so the one direct
  // attempt reaches it; otherwise at the port of B's relay connection, where nothing listens.
  void start(bool seen_at_listener) {
    const auto& ad = a_account.device_id;
    const auto& bd = b_account.device_id;
    relay.add_device(fmt::format("relay-{}-{}", ad, bd), ad, bd);
    relay.add_device(fmt::format("relay-{}-{}", bd, ad), bd, ad,
                     seen_at_listener ? std::optional(b.address()) : std::nullopt);
    b.start(b.settings_with({}));
    ASSERT_TRUE(b.eventually_logged("relay responder: connected, waiting for Alpha"));

    core::Machine b_record = b.record(192, std::string(kPairToken));
    b_record.id = "acct-" + bd;
    b_record.path = "relay";
    b_record.addr = fmt::format("127.0.0.3:{}", free_port("127.0.0.3"));  // no engine there
    a.start(a.settings_with({b_record}));
    ASSERT_TRUE(a.eventually_phase("connected"));
    ASSERT_TRUE(eventually([&] { return a.capture->running(); }));
  }

  // Rests A's pointer on its right edge until control goes to B, then types a key there.
  void drive_b() {
    a.capture->move_to({1900, 500});
    a.push_against({1919, 500}, [&] { return a.capture->swallowing(); });
    ASSERT_TRUE(eventually([&] { return !a.capture->warps().empty(); }));
    a.capture->key('Q', true);
    a.capture->key('Q', false);
    ASSERT_TRUE(eventually([&] {
      const auto seen = describe(b.sink->records());
      return std::find(seen.begin(), seen.end(), "key 81 up") != seen.end();
    }));
  }
};

TEST_F(RelayRoad, InputReachesThePeerThroughTheEncryptedRelay) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  EXPECT_EQ(a.status().path, "relay");
  ASSERT_NO_FATAL_FAILURE(drive_b());
  EXPECT_EQ(b.status().path, "relay");
  EXPECT_EQ(b.status().peer_id, "acct-" + a_account.device_id);

  // The relay forwarded records it could not read: the Auth frame's digest of the pair token
  // never crossed it in clear, and each side sent many sealed records.
  const auto digest = core::sha256_digest(kPairToken);
  const std::string digest_bytes(digest.begin(), digest.end());
  for (const auto& device : {a_account.device_id, b_account.device_id}) {
    const auto records = [&] {
      std::size_t count = 0;
      for (const auto& m : relay.received(device)) {
        if (m.kind != qx::testing::FakeRelayMessage::Kind::Binary) continue;
        ++count;
        EXPECT_EQ(m.data.find(digest_bytes), std::string::npos);
      }
      return count;
    };
    // The session goes on after the key arrived: B's next records may still be on their way.
    EXPECT_TRUE(eventually([&] { return records() > 3u; })) << device;
  }
}

TEST_F(RelayRoad, TheDirectAttemptCarriesTheSessionWhenThePeerAnswersThere) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  EXPECT_EQ(a.status().path, "lan");
  EXPECT_TRUE(a.eventually_logged("relay bridge: punch succeeded, session goes direct"));
  const std::size_t relayed_before = relay.binary_bytes(a_account.device_id);
  ASSERT_NO_FATAL_FAILURE(drive_b());
  // The session's bytes went around the relay.
  EXPECT_EQ(relay.binary_bytes(a_account.device_id), relayed_before);
}

}  // namespace
}  // namespace qx::integration
