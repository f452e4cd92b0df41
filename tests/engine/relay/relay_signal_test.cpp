/*
 * Tests the relay signalling helpers and the relay authorization request on their own, without a
 * whole relay session. Candidate signals are checked for their JSON form and for which endpoints
 * the parser keeps, and the relay URL for its fallback. The wait for a paired peer runs against a
 * fake relay pair: every message is handed to the relay before the wait starts, so the wait meets
 * them in that order. Punch attempts and direct targets use a real engine's listener and loopback
 * addresses, while authorization runs against a fake account service whose forced replies stand
 * for each outcome.
 */
#include "engine/relay/relay_signal.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "account/api_errors.h"
#include "core/local_ip.h"
#include "engine/relay/relay_authorize.h"
#include "engine/support/engine_harness.h"
#include "engine/support/relay_test_support.h"
#include "support/temp_dir.h"

namespace qx::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qx::testing::FakeRelayMessage;
using testing::bytes_of;

// The LAN address gets port 24801 added while the observed address keeps its own port; the dump is
// compact, with keys in sorted order.
TEST(CandidatesSignal, IsCompactWithSortedKeysAndTheLanEntryOnThePeerPort) {
  EXPECT_EQ(CandidatesSignal::of("203.0.113.5:40001", "192.168.1.20").to_json().dump(),
            R"({"endpoints":["203.0.113.5:40001","192.168.1.20:24801"],"kind":"candidates"})");
  // Without a LAN address only the observed endpoint is offered.
  EXPECT_EQ(CandidatesSignal::of("203.0.113.5:40001", std::nullopt).endpoints,
            std::vector<std::string>{"203.0.113.5:40001"});
}

TEST(ParseCandidates, TakesTextEndpointsOfCandidatesSignalsOnly) {
  // Only the last two payloads give endpoints: an "offer" kind, a string in place of an array, an
  // empty array and a bare array give none. In the fifth, the number and the null are skipped and
  // the text entries are kept in order. The sixth shows that key order does not matter.
  const std::vector<json> payloads = {
      json::parse(R"({"kind":"offer","endpoints":["1.1.1.1:1"]})"),
      json::parse(R"({"kind":"candidates","endpoints":"2.2.2.2:2"})"),
      json::parse(R"({"kind":"candidates","endpoints":[]})"),
      json::parse(R"(["3.3.3.3:3"])"),
      json::parse(R"({"kind":"candidates","endpoints":[4,"4.4.4.4:4",null,"5.5.5.5:5"]})"),
      json::parse(R"({"endpoints":["6.6.6.6:6"],"kind":"candidates"})"),
  };
  EXPECT_EQ(parse_candidates(payloads),
            (std::vector<std::string>{"4.4.4.4:4", "5.5.5.5:5", "6.6.6.6:6"}));
}

// A missing or whitespace-only variable falls back. Otherwise surrounding whitespace is trimmed
// and the trailing slash is kept.
TEST(RelayUrl, TrimsTheVariableAndFallsBackToTheBuiltInAddress) {
  EXPECT_EQ(relay_url_from(std::nullopt), kBuiltInRelayUrl);
  EXPECT_EQ(relay_url_from(" \t\n "), kBuiltInRelayUrl);
  EXPECT_EQ(relay_url_from("  ws://127.0.0.1:9/relay/ \n"), "ws://127.0.0.1:9/relay/");
  EXPECT_TRUE(kBuiltInRelayUrl.starts_with("wss://"));
  EXPECT_TRUE(kBuiltInRelayUrl.ends_with("/relay/"));
}

// to_a has the fake relay deliver a message to dev-a, the side connected here as a.
struct WaitRelaySignal : ::testing::Test, testing::RelayPair {
  const net::RelayConn a = connect("tok-a");
  void to_a(FakeRelayMessage m) { ASSERT_TRUE(relay.send("dev-a", std::move(m))); }
};

// Error and peer_gone frames do not end the wait. Signal payloads are kept whatever their JSON
// type, 7 included, and binary frames go to data. Only "paired" ends the wait, returning both
// lists.
TEST_F(WaitRelaySignal, CollectsSignalsAndDataUntilThePeerIsPresent) {
  to_a(FakeRelayMessage::text(R"({"type":"signal","payload":{"kind":"candidates"}})"));
  to_a(FakeRelayMessage::binary("QXR1abcd"));
  to_a(FakeRelayMessage::text(R"({"type":"error","code":"busy"})"));
  to_a(FakeRelayMessage::text(R"({"type":"peer_gone"})"));
  to_a(FakeRelayMessage::text(R"({"type":"signal","payload":7})"));
  to_a(FakeRelayMessage::text(R"({"type":"paired"})"));
  const auto waited = wait_relay_signal(a, 10s);
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ((*waited)->signals, (std::vector<json>{json{{"kind", "candidates"}}, json(7)}));
  EXPECT_EQ((*waited)->data, std::vector<core::Bytes>{bytes_of("QXR1abcd")});
}

// A sender flooding the wait before "paired" is cut off at a small bound, in count and bytes;
// the first of each kind, the only ones used, are kept.
TEST_F(WaitRelaySignal, KeepsABoundedPartOfAFlood) {
  to_a(FakeRelayMessage::binary("QXR1abcd"));
  to_a(FakeRelayMessage::text(R"({"type":"signal","payload":{"kind":"candidates"}})"));
  // Forty rounds of a 64 KiB binary and a signal, far past both the count and the byte bound.
  for (int i = 0; i < 40; ++i) {
    to_a(FakeRelayMessage::binary(std::string(64 * 1024, 'x')));
    to_a(FakeRelayMessage::text(R"({"type":"signal","payload":1})"));
  }
  to_a(FakeRelayMessage::text(R"({"type":"paired"})"));
  const auto waited = wait_relay_signal(a, 10s);
  ASSERT_TRUE(waited && *waited);
  const SignalWait& met = **waited;
  EXPECT_EQ(met.data.front(), bytes_of("QXR1abcd"));
  EXPECT_EQ(met.signals.front(), (json{{"kind", "candidates"}}));
  // The signal list fills up to its item bound exactly, while the data is held back by the byte
  // bound.
  EXPECT_EQ(met.signals.size(), kWaitKeepItems);
  std::size_t kept = 0;
  for (const auto& d : met.data)
    kept += d.size();
  EXPECT_LE(kept, kWaitKeepBytes);
  // 82 messages came before "paired": the first binary and signal plus 40 of each from the loop.
  // Every one not kept counts as dropped.
  EXPECT_EQ(met.dropped, 82 - met.data.size() - met.signals.size());
  EXPECT_EQ(
      dropped_while_waiting_text(met),
      fmt::format("relay: dropped {} messages that came before the peer was present", met.dropped));
}

// "replaced" ends the wait at once with its sentence instead of running out the 60s limit.
TEST_F(WaitRelaySignal, EndsAtOnceOnReplacedOrClosed) {
  to_a(FakeRelayMessage::text(R"({"type":"replaced"})"));
  EXPECT_EQ(wait_relay_signal(a, 60s), std::unexpected(std::string(kRelayReplacedText)));

  // With a's connection gone, b is alone at the relay.
  ASSERT_TRUE(relay.wait_until([](const auto& r) { return !r.connected("dev-a"); }));
  const net::RelayConn b = connect("tok-b");
  ASSERT_TRUE(relay.send("dev-b", FakeRelayMessage::close()));
  // A close from the relay side ends b's wait with the closed text inside the user's sentence.
  EXPECT_EQ(wait_relay_signal(b, 60s),
            std::unexpected(fmt::format("中继连接断开：{}", net::kRelayClosedByServer)));
}

// A signal without "paired" is not enough. After the limit the result is an empty optional rather
// than an error.
TEST_F(WaitRelaySignal, GivesNoneAfterTheLimitOrOnStop) {
  to_a(FakeRelayMessage::text(R"({"type":"signal","payload":{"kind":"candidates"}})"));
  EXPECT_FALSE(wait_relay_signal(a, 100ms).value().has_value());
  const std::atomic<bool> stop{true};
  // With stop already set, even a 60s wait returns empty, checking stop every 20ms.
  EXPECT_FALSE(wait_relay_signal(a, 60s, &stop, 20ms).value().has_value());
}

// A punch counts only when the listener at the address replies with an Auth verdict that accepts
// the token.
TEST(PunchAttempt, ConnectsOnlyWhereThePairedPeerAnswersTheAuth) {
  testing::EngineHarness engine;
  engine.start();
  const auto peer = net::SocketAddress::loopback_v4(engine.port());
  net::NetTimings quick;
  quick.auth_verdict = 2s;

  auto punched = punch_attempt(peer, "token-a", 1s, quick);
  ASSERT_TRUE(punched.has_value());
  // The returned connection leads to the engine's own port.
  EXPECT_EQ(punched->peer_address()->port, engine.port());

  // No address and a token the engine refuses both give no connection.
  EXPECT_FALSE(punch_attempt(std::nullopt, "token-a", 1s, quick));
  EXPECT_FALSE(punch_attempt(peer, "some-other-token", 1s, quick));

  // Another program at the address: it answers, but not with an Auth verdict.
  auto other = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
  ASSERT_TRUE(other);
  const auto other_address = *other->local_address();
  std::jthread server([&] {
    if (auto accepted = other->accept()) {
      (void)accepted->socket.write_all(bytes_of("HTTP/1.1 400 Bad Request\r\n\r\n"));
    }
  });
  // An HTTP reply is not an Auth verdict, so the attempt fails.
  EXPECT_FALSE(punch_attempt(other_address, "token-a", 1s, quick));

  // Nothing listening.
  const auto closed_port = [] {
    // The listener is dropped when the lambda returns, leaving its port with nothing listening.
    auto l = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
    return l->local_address()->port;
  }();
  EXPECT_FALSE(punch_attempt(net::SocketAddress::loopback_v4(closed_port), "token-a", 1s, quick));
}

// The relay names the endpoint: one that leads back to this machine would make the session a
// session with the own listener, so it is never a direct target.
TEST(DirectTarget, NeverAnAddressOfThisMachine) {
  // Loopback in IPv4 and IPv6, the any-address, mapped loopback and localhost are all refused,
  // each with a reason set in skipped.
  const OwnAddressCheck own = net::is_own_address;
  for (const std::string endpoint :
       {"127.0.0.1:24801", "127.8.9.10:24801", "0.0.0.0:24801", "[::1]:24801",
        "[::ffff:127.0.0.1]:24801", "localhost:24801"}) {
    std::optional<std::string> skipped;
    EXPECT_FALSE(direct_target(endpoint, own, &skipped)) << endpoint;
    EXPECT_TRUE(skipped.has_value()) << endpoint;
  }
  // The machine's own LAN address, when one is found, is refused as well.
  if (const auto lan = core::local_ip()) {
    EXPECT_FALSE(direct_target(fmt::format("{}:24801", *lan), own)) << *lan;
  }
  // TEST-NET addresses belong to nobody's interface.
  std::optional<std::string> skipped;
  // A TEST-NET address passes through as the parsed address, with no reason set.
  EXPECT_EQ(direct_target("192.0.2.7:24801", own, &skipped),
            net::SocketAddress::parse("192.0.2.7:24801"));
  EXPECT_FALSE(skipped.has_value());
  // Neither a missing endpoint nor a host that does not resolve gives a target.
  EXPECT_FALSE(direct_target(std::nullopt, own));
  EXPECT_FALSE(direct_target("no-such-host.invalid:24801", own));
}

struct RelayAuthorize : ::testing::Test {
  qx::testing::FakeAccountService service;
  test::TempDir dir{"qx-relay-auth"};

  // Makes the fake service answer POSTs to /api/relay/authorize with the given status and JSON
  // body.
  void force(int status, json body) {
    service.force({{"method", "POST"},
                   {"path", "/api/relay/authorize"},
                   {"status", status},
                   {"json", std::move(body)}});
  }
};

TEST_F(RelayAuthorize, AsksForTheTokenOfThisPairWithTheAccessToken) {
  testing::AccountSide own(service, dir / "own");
  testing::AccountSide peer(service, dir / "peer");
  // Clearing after both accounts are set up leaves the authorize call as the last logged request.
  service.clear_log();

  const auto token = relay_authorize(*own.context, service.base_url(), peer.device_id);
  ASSERT_TRUE(token.has_value()) << token.error();
  EXPECT_THAT(*token, ::testing::StartsWith("relay_"));

  const auto request = service.log().back();
  EXPECT_EQ(request["path"], "/api/relay/authorize");
  EXPECT_EQ(request["method"], "POST");
  EXPECT_THAT(request["authorization"].get<std::string>(), ::testing::StartsWith("Bearer "));
  // The body names this device as the source and the peer as the target.
  EXPECT_EQ(request["body"],
            (json{{"from_device_id", own.device_id}, {"to_device_id", peer.device_id}}));
}

TEST_F(RelayAuthorize, TurnsEveryOtherOutcomeIntoTheUsersSentence) {
  testing::AccountSide own(service, dir / "own");
  struct Case {
    int status;
    json body;
    std::string text;
  };
  // Two malformed 200 replies give the incomplete-reply text, and each known status has its own
  // sentence. Any other status gets a generic one carrying its code.
  const Case cases[] = {
      {200, json::object(), std::string(account::kIncompleteReplyText)},
      {200, {{"token", 5}}, std::string(account::kIncompleteReplyText)},
      {200, {{"token", ""}}, ""},
      {400, json::object(), "本机设备还没登记到账户，稍等几秒（自动登记中）再重试。"},
      {401, json::object(), "登录已失效：重新登录后再试跨网络连接。"},
      {404, json::object(), "对方设备已不在你的账户下，刷新设备列表后重试。"},
      {503, json::object(), "跨网络中继服务还没准备好，请稍后再试。"},
      {500, json::object(), "跨网络连接没成功（错误 500），请稍后再试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    force(c.status, c.body);
    const auto token = relay_authorize(*own.context, service.base_url(), "peer-device");
    // Compares the token, when there is one, or else the error sentence, so one table covers both
    // outcomes.
    EXPECT_EQ(token.has_value() ? *token : token.error(), c.text);
  }
}

// No session exists under the "nobody" directory. Both the login check and authorize refuse, and
// the empty log shows that no request reached the service.
TEST_F(RelayAuthorize, NeedsASignedInAccountAndAsksNothingWithout) {
  platform::PosixProcessRunner runner;
  account::AccountContext context(dir / "nobody", runner);
  service.clear_log();
  EXPECT_EQ(relay_login_check(context.config_dir),
            std::unexpected(std::string(kRelayNeedsLoginText)));
  EXPECT_EQ(relay_authorize(context, service.base_url(), "peer"),
            std::unexpected(std::string(kRelayNeedsLoginText)));
  EXPECT_TRUE(service.log().empty());
}

}  // namespace
}  // namespace qx::engine
