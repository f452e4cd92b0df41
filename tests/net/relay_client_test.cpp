/*
 * Exercises the relay client end to end against FakeRelayServer, a scripted in-process relay. The
 * tests cover sign-in and the welcome, refused URLs and stalled handshakes, and the events the
 * relay's messages become. They also cover ending messages, forwarding between two paired devices,
 * pings and close. The rest puts the outbound queue's byte and slot limits and the inbound event
 * budget under a relay that stalls or floods. The RelayClient fixture registers two devices that
 * name each other as peer. Helpers shorten the connect, welcome and close-grace limits to 300ms,
 * wait up to 10s per event, and turn results into whole IoErrors that tests compare directly.
 */
#include "net/relay_client.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <string>
#include <thread>

#include "fakes/fake_relay_server.h"
#include "fakes/self_signed_cert.h"
#include "support/heap_in_use.h"

namespace qx::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeRelayMessage;
using testing::FakeRelayServer;
using Msg = FakeRelayMessage;
using core::Bytes;

// Short limits so no test waits through a real time-out.
RelayConnectOptions quick() {
  // Only these three limits change. ping_period and all queue and event limits keep their defaults
  // (30s, 512 slots, a 4 MiB byte budget), and the queue tests below rely on those defaults.
  RelayConnectOptions options;
  options.timings.connect_limit = 300ms;
  options.timings.welcome_limit = 300ms;
  options.timings.close_grace = 300ms;
  return options;
}

// The next event, waiting generously: the relay's answers arrive within milliseconds.
RelayEvent next(const RelayConn& conn) {
  // When no event arrives, the failure is recorded and a Closed with a test reason is returned.
  // The caller's comparison then fails too, instead of the test dereferencing an empty optional.
  auto event = relay_next_event(conn, 10s);
  if (!event) ADD_FAILURE() << "no event within 10s";
  return event.value_or(relay_event::Closed{"test: no event"});
}

// The error of a refused call; a call that succeeded reads as an error no test expects.
IoError error_of(const IoResult<void>& result) {
  return result ? IoError{IoKind::Other, "test: the call succeeded"} : result.error();
}

// Copies each char into Bytes. The string_view's length bounds the copy, so embedded bytes such as
// \x01 are kept.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Each test gets a fresh relay. tok-a signs in as dev-a and tok-b as dev-b, each naming the other
// as peer, which is what lets Paired and forwarding happen.
struct RelayClient : ::testing::Test {
  FakeRelayServer relay;
  RelayClient() {
    relay.add_device("tok-a", "dev-a", "dev-b");
    relay.add_device("tok-b", "dev-b", "dev-a");
  }
  // Throwing rather than asserting lets this return a RelayConn by value. gtest reports the
  // uncaught exception as a failure of the test.
  RelayConn connect(std::string_view token, const RelayConnectOptions& options = quick()) {
    auto conn = relay_connect(relay.url(), token, options);
    if (!conn) throw std::runtime_error("connect failed: " + conn.error().text);
    return std::move(*conn);
  }
};

// The exact auth text shows the client writes JSON without spaces and with keys sorted. Only the
// host part of observed_endpoint is predictable, because the client's port is ephemeral.
TEST_F(RelayClient, SignsInWithCompactSortedAuthAndTakesTheWelcome) {
  RelayConn conn = connect("tok-a");
  EXPECT_EQ(relay.sign_ins(), std::vector<std::string>{R"({"token":"tok-a","type":"auth"})"});
  EXPECT_EQ(conn.welcome().device_id, "dev-a");
  EXPECT_EQ(conn.welcome().peer_device_id, "dev-b");
  EXPECT_THAT(conn.welcome().observed_endpoint, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_TRUE(conn.alive());
}

TEST_F(RelayClient, SignInOutcomes) {
  struct Case {
    std::string_view name;
    std::vector<Msg> replies;
    IoKind kind;
    std::string text;  // a prefix for the JSON reader's own wording
  };
  // A non-string code falls back to the word error. Text that is not JSON becomes InvalidData with
  // the JSON library's own message. A reply of another type leaves the client waiting until the
  // 300ms welcome_limit from quick() runs out.
  const Case cases[] = {
      {"refused with a code",
       {Msg::text(R"({"type":"error","code":"bad_token"})")},
       IoKind::PermissionDenied,
       "relay refused the connection: bad_token"},
      {"refused without a code",
       {Msg::text(R"({"type":"error","code":7})")},
       IoKind::PermissionDenied,
       "relay refused the connection: error"},
      {"not JSON", {Msg::text("hello relay")}, IoKind::InvalidData, "[json.exception.parse_error"},
      {"closed during auth",
       {Msg::close()},
       IoKind::UnexpectedEof,
       "relay closed the connection during auth"},
      {"no welcome",
       {Msg::text(R"({"type":"paired"})")},
       IoKind::TimedOut,
       "relay gave no welcome within 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted replies answer the sign-in, so each case sees only its own replies.
    relay.script_sign_in(c.replies);
    auto conn = relay_connect(relay.url(), "tok-a", quick());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, c.kind) << conn.error().text;
    EXPECT_THAT(conn.error().text, ::testing::StartsWith(c.text));
  }
}

// Every message before the welcome is skipped: another type, a binary frame, and an object without
// type. In the welcome only string fields are taken, so the numeric peer_device_id and the absent
// observed_endpoint both stay empty.
TEST_F(RelayClient, SkipsOtherMessagesBeforeTheWelcomeAndReadsOnlyTextKeys) {
  relay.script_sign_in({Msg::text(R"({"type":"peer_gone"})"), Msg::binary("QXR1abcd"),
                        Msg::text(R"({"kind":"no type"})"),
                        Msg::text(R"({"type":"welcome","device_id":"d","peer_device_id":5})")});
  RelayConn conn = connect("tok-a");
  EXPECT_EQ(conn.welcome(), (RelayWelcome{"d", "", ""}));
}

TEST(RelayConnect, RefusesAddressesItMustNotUse) {
  struct Case {
    std::string_view name;
    std::string url;
    IoKind kind;
  };
  // Plain ws is refused to a host off the loopback interface, and so are other schemes and a URL
  // without a host. All three are InvalidInput, and no server is needed.
  const Case cases[] = {
      {"plain ws off the loopback interface", "ws://192.0.2.1:9/relay/", IoKind::InvalidInput},
      {"another scheme", "http://127.0.0.1:9/relay/", IoKind::InvalidInput},
      {"no host", "ws:///relay/", IoKind::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = relay_connect(c.url, "tok", quick());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, c.kind) << conn.error().text;
  }
}

TEST(RelayConnect, GivesUpOnAHandshakeThatNeverCompletes) {
  // The fake never finishes the handshake, so only the 300ms connect_limit can end the attempt.
  // The 5s bound fails a client that ignores that limit.
  FakeRelayServer relay({.stall_handshake = true});
  const auto started = std::chrono::steady_clock::now();
  auto conn = relay_connect(relay.url(), "tok", quick());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(),
            (IoError{IoKind::TimedOut, "websocket connect to " + relay.url() + " timed out"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(RelayConnect, PassesSocketErrorsThrough) {
  // A port that was just free: nothing listens there.
  boost::asio::io_context ioc;
  // Binding port 0 takes a free port from the system, and closing the acceptor leaves it unused.
  // The connect then finds nothing listening, and the socket's refusal must come through as
  // ConnectionRefused.
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  auto conn = relay_connect(fmt::format("ws://127.0.0.1:{}/relay/", port), "tok", quick());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, IoKind::ConnectionRefused) << conn.error().text;
}

TEST_F(RelayClient, DeliversTheRelaysMessagesAsEvents) {
  RelayConn conn = connect("tok-a");
  // Nine messages go out but six events come back. A signal without payload, text that is not JSON
  // and an unknown type are dropped. An error without a code reports the word error, and the
  // binary frame becomes Data with its bytes unchanged.
  for (auto m : {Msg::text(R"({"type":"paired"})"),
                 Msg::text(R"({"type":"signal","payload":{"kind":"candidates"}})"),
                 Msg::text(R"({"type":"signal"})"),  // no payload: ignored
                 Msg::binary("QXR1\x01\x02\x03\x04"), Msg::text("not json"),
                 Msg::text(R"({"type":"mystery"})"), Msg::text(R"({"type":"error","code":"slow"})"),
                 Msg::text(R"({"type":"error"})"), Msg::text(R"({"type":"peer_gone"})")}) {
    relay.send("dev-a", m);
  }
  EXPECT_EQ(next(conn), RelayEvent(relay_event::Paired{}));
  EXPECT_EQ(next(conn), RelayEvent(relay_event::Signal{{{"kind", "candidates"}}}));
  EXPECT_EQ(next(conn), RelayEvent(relay_event::Data{bytes_of("QXR1\x01\x02\x03\x04")}));
  EXPECT_EQ(next(conn), RelayEvent(relay_event::Error{"slow"}));
  EXPECT_EQ(next(conn), RelayEvent(relay_event::Error{"error"}));
  EXPECT_EQ(next(conn), RelayEvent(relay_event::PeerGone{}));
  // A zero wait returns nothing after the six, and the connection is still alive, so none of these
  // messages ends it.
  EXPECT_EQ(relay_next_event(conn, 0ms), std::nullopt);
  EXPECT_TRUE(conn.alive());
}

TEST_F(RelayClient, EndingMessagesEndTheConnection) {
  struct Case {
    std::string_view name;
    Msg message;
    RelayEvent last;
  };
  // Each ending message gives its own last event, followed by a Closed from the I/O thread's end.
  // After that, both kinds of send report BrokenPipe, and relay_close finds nothing left to end.
  const Case cases[] = {
      {"replaced", Msg::text(R"({"type":"replaced"})"), relay_event::Replaced{}},
      {"auth failed", Msg::text(R"({"type":"error","code":"auth_failed"})"),
       relay_event::Closed{"relay auth failed"}},
      {"server close", Msg::close(), relay_event::Closed{"relay closed the connection"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayConn conn = connect("tok-a");
    relay.send("dev-a", c.message);
    EXPECT_EQ(next(conn), c.last);
    EXPECT_EQ(next(conn), RelayEvent(relay_event::Closed{"relay io thread ended"}));
    EXPECT_FALSE(conn.alive());
    EXPECT_EQ(error_of(relay_send(conn, {1})),
              (IoError{IoKind::BrokenPipe, "relay connection is gone"}));
    EXPECT_EQ(error_of(relay_send_signal(conn, 1)),
              (IoError{IoKind::BrokenPipe, "relay connection is gone"}));
    relay_close(conn);  // ignored
  }
}

TEST_F(RelayClient, ASecondSignInReplacesTheFirst) {
  // The relay keeps one connection per device. Signing in again with the same token tells the
  // first connection Replaced, while the second stays alive.
  RelayConn first = connect("tok-a");
  RelayConn second = connect("tok-a");
  EXPECT_EQ(next(first), RelayEvent(relay_event::Replaced{}));
  EXPECT_TRUE(second.alive());
}

TEST_F(RelayClient, CarriesBinaryAndSignalsBetweenPeers) {
  RelayConn a = connect("tok-a");
  RelayConn b = connect("tok-b");
  // Both devices get Paired once the second one is connected.
  EXPECT_EQ(next(a), RelayEvent(relay_event::Paired{}));
  EXPECT_EQ(next(b), RelayEvent(relay_event::Paired{}));

  ASSERT_TRUE(relay_send_signal(a, {{"kind", "candidates"}, {"endpoints", {"1.2.3.4:5"}}}));
  ASSERT_TRUE(relay_send(a, bytes_of("record one")));
  ASSERT_TRUE(relay_send(a, bytes_of("record two")));
  // b receives a's items in the order they were sent, the signal first, with its array and keys
  // intact.
  EXPECT_EQ(
      next(b),
      RelayEvent(relay_event::Signal{{{"kind", "candidates"}, {"endpoints", {"1.2.3.4:5"}}}}));
  EXPECT_EQ(next(b), RelayEvent(relay_event::Data{bytes_of("record one")}));
  EXPECT_EQ(next(b), RelayEvent(relay_event::Data{bytes_of("record two")}));
  // Compact, keys in byte order, addressed to the welcome's peer.
  EXPECT_EQ(
      relay.received("dev-a").front().data,
      R"({"payload":{"endpoints":["1.2.3.4:5"],"kind":"candidates"},"to_device":"dev-b","type":"signal"})");
  // Zero queued bytes shows a's outbound queue drained once b had everything.
  EXPECT_EQ(a.queued_bytes(), 0u);
}

TEST_F(RelayClient, PeerLeavingIsReported) {
  RelayConn a = connect("tok-a");
  {
    // b is destroyed at the closing brace, which ends its connection. The relay then tells a that
    // its peer is gone.
    RelayConn b = connect("tok-b");
    EXPECT_EQ(next(a), RelayEvent(relay_event::Paired{}));
  }
  EXPECT_EQ(next(a), RelayEvent(relay_event::PeerGone{}));
}

TEST_F(RelayClient, PingsOnItsPeriod) {
  RelayConnectOptions options = quick();
  options.timings.ping_period = 20ms;
  RelayConn conn = connect("tok-a", options);
  // The relay's record of what dev-a sent holds no auth, so with a 20ms period the first two
  // entries must both be the compact ping text.
  EXPECT_TRUE(relay.wait_until([](const FakeRelayServer& r) {
    const auto got = r.received("dev-a");
    return got.size() >= 2 && got[0].data == R"({"type":"ping"})" &&
           got[1].data == R"({"type":"ping"})";
  }));
}

TEST_F(RelayClient, CloseEndsTheConnectionWithoutAReason) {
  RelayConn conn = connect("tok-a");
  // relay_close gives no reason event: the only event is the I/O thread ending, and the relay sees
  // dev-a disconnect.
  relay_close(conn);
  EXPECT_EQ(next(conn), RelayEvent(relay_event::Closed{"relay io thread ended"}));
  EXPECT_FALSE(conn.alive());
  EXPECT_TRUE(relay.wait_until([](const FakeRelayServer& r) { return !r.connected("dev-a"); }));
}

TEST_F(RelayClient, AMessageOverTheLimitEndsTheConnectionAsAReadFailure) {
  RelayConnectOptions options = quick();
  // With a 1024-byte limit, the 1000-byte frame still arrives whole. The 2000-byte one fails the
  // read and ends the connection with a Closed whose reason starts with the read failure.
  options.limits.max_message_bytes = 1024;
  RelayConn conn = connect("tok-a", options);
  relay.send("dev-a", Msg::binary(std::string(1000, 'x')));
  relay.send("dev-a", Msg::binary(std::string(2000, 'x')));
  EXPECT_EQ(next(conn), RelayEvent(relay_event::Data{Bytes(1000, 'x')}));
  const RelayEvent last = next(conn);
  ASSERT_TRUE(std::holds_alternative<relay_event::Closed>(last));
  EXPECT_THAT(std::get<relay_event::Closed>(last).reason,
              ::testing::StartsWith("relay read failed: "));
}

// While the relay reads nothing, the I/O thread's send backs up; the queue then holds at most
// the byte budget, a refusal changes nothing, and the queue drains once the relay reads again.
TEST_F(RelayClient, ByteBudgetHoldsWhileTheRelayIsSlow) {
  RelayConn conn = connect("tok-a");
  // The fake stops reading dev-a's socket, so the client's sends eventually stall once the socket
  // buffers are full.
  ASSERT_TRUE(relay.pause_reading("dev-a", true));
  // This is the default byte_budget, since quick() leaves the limits unchanged.
  constexpr std::size_t kBudget = 4'194'304;
  const Bytes chunk(65'536, 7);
  std::size_t sent = 0;
  // 64 KiB chunks go out until the first refusal, which must be the full-queue WouldBlock. The 256
  // MiB cap turns a socket that never fills into a failure rather than an endless loop.
  for (;;) {
    auto r = relay_send(conn, chunk);
    if (!r) {
      ASSERT_EQ(r.error(), (IoError{IoKind::WouldBlock, "relay outbound queue full"}));
      break;
    }
    sent += chunk.size();
    ASSERT_LT(sent, 256u << 20) << "the relay's socket never filled";
  }
  // Fill the budget exactly and ask for one byte more, again while the I/O thread still
  // takes items before it settles in its stalled send.
  const IoError full{IoKind::WouldBlock, "relay outbound queue full"};
  bool settled = false;
  // queued_bytes can still fall while the I/O thread takes items. Each attempt therefore tops the
  // queue up to exactly kBudget and checks that one more byte is refused with the queue still at
  // kBudget. For example, with 4,128,768 bytes queued, a 65,536-byte send fills it. Up to 100
  // attempts 20ms apart give the thread time to settle.
  for (int attempt = 0; attempt < 100 && !settled; ++attempt) {
    const std::size_t queued = conn.queued_bytes();
    ASSERT_LE(queued, kBudget);
    if (queued < kBudget) {
      ASSERT_TRUE(relay_send(conn, Bytes(kBudget - queued, 1)));
    }
    settled = error_of(relay_send(conn, {1})) == full && conn.queued_bytes() == kBudget;
    if (!settled) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(settled);
  // Signals do not count against the byte budget.
  EXPECT_TRUE(relay_send_signal(conn, "still room"));

  // Once the relay reads again, everything queued goes out, and a one-byte send is accepted again.
  ASSERT_TRUE(relay.pause_reading("dev-a", false));
  EXPECT_TRUE(relay.wait_until([&](const FakeRelayServer&) { return conn.queued_bytes() == 0; }));
  EXPECT_TRUE(relay_send(conn, {1}));
}

// A relay that floods while nobody takes events (the bridge in its direct attempt, the
// responder in its informational connect) fills at most the event budget: the client stops
// reading, the rest waits in the relay's socket, and nothing is lost once events are taken.
TEST_F(RelayClient, AFloodingRelayFillsNoMoreThanTheEventBudget) {
  RelayConnectOptions options = quick();
  // With 16 KiB messages, 16 of them fill this 256 KiB budget.
  options.limits.event_budget = 256 * 1024;
  RelayConn conn = connect("tok-a", options);
  constexpr std::size_t kMessage = 16 * 1024;
  constexpr std::uint32_t kMessages = 2048;  // 32 MiB, more than the sockets between hold
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    // Each payload's first four bytes hold its index and the rest repeat the index's low byte, so
    // order and completeness can be checked on receipt.
    std::string payload(kMessage, static_cast<char>(i));
    std::memcpy(payload.data(), &i, sizeof i);
    ASSERT_TRUE(relay.send("dev-a", Msg::binary(std::move(payload))));
  }
  // The client may read one message past the budget before it stops, so pending bytes are allowed
  // one message plus a small margin over it: 262,144 + 16,384 + 64 = 278,592.
  const std::size_t bound = options.limits.event_budget + kMessage + 64;
  // The test first waits for the budget to be reached, then samples for 300ms that pending bytes
  // stay within the bound.
  ASSERT_TRUE(relay.wait_until([&](const FakeRelayServer&) {
    return conn.pending_event_bytes() >= options.limits.event_budget;
  }));
  // Give a reader that does not stop the time to read far past the bound.
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_LE(conn.pending_event_bytes(), bound);
    std::this_thread::sleep_for(10ms);
  }

  // Every message must come back whole and in order. Reading that resumes as events are taken must
  // never push pending bytes past the bound, and the connection must survive the flood.
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    const auto event = next(conn);
    const auto* data = std::get_if<relay_event::Data>(&event);
    ASSERT_TRUE(data) << "event " << i;
    ASSERT_EQ(data->bytes.size(), kMessage);
    std::uint32_t index = 0;
    std::memcpy(&index, data->bytes.data(), sizeof index);
    ASSERT_EQ(index, i);
    ASSERT_LE(conn.pending_event_bytes(), bound);
  }
  EXPECT_EQ(conn.pending_event_bytes(), 0u);
  EXPECT_TRUE(conn.alive());
}

// Parsed, a small and deeply nested JSON text takes many times its size; the budget bounds what
// waits only when it counts what is kept. A relay flooding such signals while nobody takes them
// grows the heap by little more than the budget, and every signal still arrives whole.
TEST_F(RelayClient, WaitingSignalsHoldNoMoreMemoryThanTheEventBudget) {
  RelayConnectOptions options = quick();
  options.limits.event_budget = 256 * 1024;
  RelayConn conn = connect("tok-a", options);
  // Sixty nested empty arrays are 120 bytes of text, still within the 64-level JSON depth limit
  // once wrapped in the signal object.
  const nlohmann::json payload = nlohmann::json::parse(std::string(60, '[') + std::string(60, ']'));
  // Doubled braces are fmt's escape for literal braces. The text is a signal carrying the compact
  // dump of the payload.
  const std::string signal = fmt::format(R"({{"payload":{},"type":"signal"}})", payload.dump());
  const auto before = test::heap_in_use();
  // The heap is measured before the flood, and the test is skipped where heap_in_use gives
  // nothing.
  if (!before) GTEST_SKIP() << "this C library does not tell how much of its heap is in use";

  // The fake keeps little waiting of its own, so that the heap tells what the client keeps; the
  // flood goes on until the client has stopped reading.
  constexpr std::size_t kFakeBacklog = 16 * 1024;
  std::size_t sent = 0;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  // The loop ends when the client's counted pending bytes reach the budget, which shows it has
  // stopped reading. 60s is a hard limit.
  while (conn.pending_event_bytes() < options.limits.event_budget) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << sent << " signals sent";
    const std::size_t unsent = relay.unsent_bytes("dev-a");
    // Each round tops the fake's unsent bytes up to just past kFakeBacklog. With nothing unsent
    // and a 148-byte signal, 110 + 1 = 111 signals go out; at or over the backlog, none do.
    for (std::size_t n = unsent < kFakeBacklog ? (kFakeBacklog - unsent) / signal.size() + 1 : 0;
         n > 0; --n) {
      ASSERT_TRUE(relay.send("dev-a", Msg::text(signal)));
      ++sent;
    }
    std::this_thread::sleep_for(1ms);
  }
  const auto after = test::heap_in_use();
  ASSERT_TRUE(after);
  // Growth is clamped at zero if the heap shrank. The limit is twice the budget, 512 KiB, leaving
  // room for overhead beyond the counted bytes, and the growth is recorded as a test property.
  const std::size_t grown = *after > *before ? *after - *before : 0;
  RecordProperty("heap_growth_bytes", std::to_string(grown));
  EXPECT_LE(grown, 2 * options.limits.event_budget)
      << conn.pending_event_bytes() << " bytes of events counted, " << sent << " signals sent";

  // Every signal sent must still arrive and parse equal to the payload, so stopping reading lost
  // nothing.
  for (std::size_t i = 0; i < sent; ++i) {
    ASSERT_EQ(next(conn), RelayEvent(relay_event::Signal{payload})) << "signal " << i;
  }
  EXPECT_EQ(conn.pending_event_bytes(), 0u);
}

TEST_F(RelayClient, SlotLimitHoldsWhileTheRelayIsSlow) {
  RelayConn conn = connect("tok-a");
  ASSERT_TRUE(relay.pause_reading("dev-a", true));
  // Whole mebibytes until the I/O thread is stuck in a send; what is queued then tells how
  // many slots they hold.
  constexpr std::size_t kMiB = 1 << 20;
  // Each 1 MiB send takes one slot. Refusal comes once the byte budget is spent.
  while (relay_send(conn, Bytes(kMiB, 3))) {
  }
  // Empty items fill the remaining slots (the byte budget is spent); counted again if a big
  // one was taken meanwhile.
  std::size_t small_items = 0;
  std::size_t big_items = 0;
  // Empty sends cost no bytes, so only a lack of slots refuses them. If the I/O thread took a big
  // item meanwhile, the MiB count drops and the freed slot is filled by another empty item. The
  // loop ends when the big-item count holds still, and the 1000 cap keeps the loop from running on
  // if the slot limit never refuses.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::size_t big_before = conn.queued_bytes() / kMiB;
    while (small_items < 1000 && relay_send(conn, {}))
      ++small_items;
    big_items = conn.queued_bytes() / kMiB;
    if (big_items == big_before) break;
  }
  // Big and empty items together must fill exactly the 512 default slots. Then even a signal,
  // which the byte budget does not count, is refused for want of a slot.
  EXPECT_EQ(big_items + small_items, 512u);
  EXPECT_EQ(error_of(relay_send_signal(conn, 1)),
            (IoError{IoKind::WouldBlock, "relay outbound queue full"}));
}

// A connection that ends with a full queue is gone for every later send, not full for ever,
// and gives its queued items back.
TEST_F(RelayClient, AConnectionThatEndedFullSaysGone) {
  RelayConn conn = connect("tok-a");
  ASSERT_TRUE(relay.pause_reading("dev-a", true));
  while (relay_send(conn, Bytes(1 << 20, 1))) {
  }
  ASSERT_GT(conn.queued_bytes(), 0u);
  // The relay cuts dev-a's connection from its side while the client's queue is still full.
  ASSERT_TRUE(relay.drop("dev-a"));
  ASSERT_TRUE(relay.wait_until([&](const FakeRelayServer&) { return !conn.alive(); }));
  const IoError gone{IoKind::BrokenPipe, "relay connection is gone"};
  EXPECT_EQ(error_of(relay_send(conn, {1})), gone);
  EXPECT_EQ(error_of(relay_send_signal(conn, 1)), gone);
  // Queued items are released after the end, so queued_bytes falls to zero.
  EXPECT_TRUE(relay.wait_until([&](const FakeRelayServer&) { return conn.queued_bytes() == 0; }));
}

TEST_F(RelayClient, ReleasingAStalledConnectionReturnsWithinTheGrace) {
  RelayConn conn = connect("tok-a");
  ASSERT_TRUE(relay.pause_reading("dev-a", true));
  while (relay_send(conn, Bytes(1 << 20, 1))) {
  }
  const auto started = std::chrono::steady_clock::now();
  { RelayConn gone = std::move(conn); }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(RelayClient, NextEventWithoutWaiting) {
  RelayConn conn = connect("tok-a");
  EXPECT_EQ(relay_next_event(conn, 0ms), std::nullopt);
  relay.send("dev-a", Msg::text(R"({"type":"paired"})"));
  ASSERT_TRUE(relay.wait_until([&](const FakeRelayServer&) { return true; }));
  std::optional<RelayEvent> event;
  // A zero wait only polls, so the test retries up to 1000 times 5ms apart until the paired event
  // has been read.
  for (int i = 0; i < 1000 && !event; ++i) {
    event = relay_next_event(conn, 0ms);
    if (!event) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(event, RelayEvent(relay_event::Paired{}));
  // A wait too long to add to the clock still returns the event.
  relay.send("dev-a", Msg::text(R"({"type":"peer_gone"})"));
  EXPECT_EQ(relay_next_event(conn, std::chrono::steady_clock::duration::max()),
            RelayEvent(relay_event::PeerGone{}));
}

TEST(RelayTls, VerifiesTheRelaysCertificateAndName) {
  const auto cert = testing::make_self_signed_cert("DNS:localhost,IP:127.0.0.1");
  const auto other = testing::make_self_signed_cert("DNS:relay.example");
  FakeRelayServer relay({.tls = cert});
  relay.add_device("tok-a", "dev-a", "dev-b");
  FakeRelayServer misnamed({.tls = other});
  misnamed.add_device("tok-a", "dev-a", "dev-b");

  RelayConnectOptions trusting = quick();
  trusting.extra_ca_pem = cert.cert_pem;
  for (const auto& host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto conn = relay_connect(relay.url(host), "tok-a", trusting);
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ(conn->welcome().device_id, "dev-a");
  }

  RelayConnectOptions trusting_other = quick();
  trusting_other.extra_ca_pem = other.cert_pem;
  struct Case {
    std::string_view name;
    std::string url;
    RelayConnectOptions options;
  };
  // Without the extra CA, or with a trusted certificate whose name does not match, verification
  // fails as InvalidData.
  const Case refused[] = {
      {"untrusted certificate", relay.url("localhost"), quick()},
      {"certificate for another name", misnamed.url("localhost"), trusting_other},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto conn = relay_connect(c.url, "tok-a", c.options);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().kind, IoKind::InvalidData);
    EXPECT_THAT(conn.error().text, ::testing::HasSubstr("certificate verify failed"));
  }
  // The refused attempts never reached sign-in: the relay has only the two successful ones, and
  // the misnamed relay has none.
  EXPECT_TRUE(relay.sign_ins().size() == 2 && misnamed.sign_ins().empty());
}

TEST(RelayTimingsDefaults, AreTheDocumentedValues) {
  const RelayConnectOptions options;
  // These defaults are what quick() and the queue tests rely on: 4,194,304 bytes is 4 MiB.
  EXPECT_EQ(options.timings.connect_limit, 12s);
  EXPECT_EQ(options.timings.welcome_limit, 12s);
  EXPECT_EQ(options.timings.ping_period, 30s);
  EXPECT_EQ(options.limits.queue_slots, 512u);
  EXPECT_EQ(options.limits.byte_budget, 4'194'304u);
}

}  // namespace
}  // namespace qx::net
