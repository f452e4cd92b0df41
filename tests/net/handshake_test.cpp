/*
 * Tests the connection handshakes over a connected local socket pair. auth_against runs
 * auth_client against a scripted checker thread, and the tests cover SHA-256 token proof,
 * rejection codes and their texts, and the distinct errors for a closed, silent or off-script
 * peer. The pairing tests run pair_hello on both ends, or against a peer that sends frames before
 * pair_hello is called. They check that both sides derive the same six-digit code and 64-character
 * hex token, and that out-of-order and bad frames are handled.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "core/hex.h"
#include "core/sha256.h"
#include "loopback.h"
#include "net/auth.h"
#include "net/pair_hello.h"

namespace qx::net {
namespace {

using namespace std::chrono_literals;
using testing::connected_pair;

// Reads SO_RCVTIMEO from the socket; any non-zero seconds or microseconds means a receive timeout
// is still set.
bool has_read_timeout(const Socket& s) {
  timeval tv{};
  socklen_t len = sizeof tv;
  getsockopt(static_cast<int>(s.native()), SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  return tv.tv_sec != 0 || tv.tv_usec != 0;
}

// Runs auth_client against a checking side scripted by `answer`, which gets the first
// frame the client sent.
IoResult<void> auth_against(std::function<void(Conn&, const Message&)> answer,
                            const NetTimings& timings = {}) {
  // The client and the scripted checker run on two threads; the jthread is joined when the
  // function returns, after the client's result is ready.
  auto [client, server] = connected_pair(timings);
  std::jthread checker([&server, &answer] {
    auto first = conn_recv(server);
    // The checker answers only if the first receive produced a message; otherwise it does nothing
    // and the thread ends.
    if (first && *first) answer(server, **first);
  });
  auto result = auth_client(client, "secret-token", timings);
  // auth_client must remove any receive timeout it set for the verdict wait before it returns.
  EXPECT_FALSE(has_read_timeout(client.socket));
  (void)client.socket.shutdown(ShutdownHow::Both);  // lets a silent checker finish
  return result;
}

TEST(Auth, AcceptedWhenTheCheckerAnswersAuthOk) {
  Message seen;
  auto result = auth_against([&seen](Conn& server, const Message& first) {
    seen = first;
    (void)conn_send(server, AuthOk{});
  });
  EXPECT_TRUE(result) << result.error().text;
  // The frame carries the SHA-256 of the token's bytes, nothing else.
  EXPECT_TRUE(seen == Message(Auth{core::sha256_digest("secret-token")}));
}

TEST(Auth, RejectionsCarryTheReasonText) {
  struct Case {
    std::uint8_t code;
    std::string text;
  };
  const Case cases[] = {
      {1, "auth rejected by peer (code 1): pair token mismatch"},
      {2, "auth rejected by peer (code 2): first frame is not Auth"},
      {3, "auth rejected by peer (code 3): already controlled by another machine"},
      {9, "auth rejected by peer (code 9): unknown auth rejection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = auth_against([&c](Conn& server, const Message&) {
      // Known reasons 1 to 3 go through send_auth_reject; code 9 is sent as a raw AuthReject to
      // get the text for an unknown code.
      if (c.code <= 3) {
        (void)send_auth_reject(server, static_cast<AuthRejectReason>(c.code));
      } else {
        (void)conn_send(server, AuthReject{c.code});
      }
    });
    ASSERT_FALSE(result);
    // Every rejection is reported as PermissionDenied, with the code and reason in the text.
    EXPECT_EQ(result.error(), (IoError{IoKind::PermissionDenied, c.text}));
    EXPECT_TRUE(is_auth_rejection(result.error()));
  }
}

TEST(Auth, FailuresWithoutAVerdict) {
  NetTimings quick;
  // Only the silent case uses this short wait, so the test does not have to wait the 3 s default.
  quick.auth_verdict = 30ms;

  auto closed = auth_against([](Conn& server, const Message&) { server.socket.close(); });
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(),
            (IoError{IoKind::UnexpectedEof, "auth failed: peer closed without a verdict"}));

  // Stays silent until the client gives up and goes.
  auto silent = auth_against([](Conn& server, const Message&) { (void)conn_recv(server); }, quick);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(),
            (IoError{IoKind::TimedOut, "auth failed: peer gave no verdict within 30ms"}));

  auto pong = auth_against([](Conn& server, const Message&) { (void)conn_send(server, Pong{}); });
  ASSERT_FALSE(pong);
  EXPECT_EQ(pong.error(),
            (IoError{IoKind::InvalidData, "auth failed: peer answered with an unexpected frame"}));

  // None of these three failures is a rejection, since the peer never gave a verdict.
  for (const auto* e : {&closed.error(), &silent.error(), &pong.error()}) {
    EXPECT_FALSE(is_auth_rejection(*e)) << e->text;
  }
}

TEST(Auth, DefaultVerdictWaitAndItsText) {
  EXPECT_EQ(NetTimings{}.auth_verdict, 3000ms);
  EXPECT_EQ(NetTimings{}.send_timeout, 5000ms);
  EXPECT_EQ(auth_timeout_text(NetTimings{}.auth_verdict),
            "auth failed: peer gave no verdict within 3s");
}

TEST(Auth, PairingFailuresAreNotRejections) {
  // is_auth_rejection needs both the PermissionDenied kind and the auth rejection text; each of
  // these has only one of the two.
  EXPECT_FALSE(is_auth_rejection(
      {IoKind::PermissionDenied, "pairing failed: unexpected frame during hello exchange"}));
  EXPECT_FALSE(is_auth_rejection({IoKind::Other, "auth rejected by peer (code 1): x"}));
}

TEST(PairHello, BothSidesDeriveTheSameCodeAndToken) {
  auto [a, b] = connected_pair();
  // Both sides must run at the same time, since each sends its hello and then waits for the
  // peer's.
  std::future<IoResult<HelloResult>> other = std::async(std::launch::async, [&b] {
    return pair_hello(b, 0x1122334455667788, HelloInfo{2560, 1440, os_wire_code("macos")});
  });
  auto mine = pair_hello(a, 0x0807060504030201, HelloInfo{1920, 1080, os_wire_code("windows")});
  auto theirs = other.get();
  ASSERT_TRUE(mine) << mine.error().text;
  ASSERT_TRUE(theirs) << theirs.error().text;

  EXPECT_EQ(mine->code, theirs->code);
  EXPECT_EQ(mine->token, theirs->token);
  EXPECT_EQ(mine->code.size(), 6u);
  EXPECT_EQ(mine->token.size(), 64u);
  EXPECT_EQ(mine->peer_resolution, (std::pair<std::uint32_t, std::uint32_t>{2560, 1440}));
  // os_wire_code gives macos 2 and windows 1, so each side sees the other's OS code.
  EXPECT_EQ(mine->peer_os, 2);
  EXPECT_EQ(theirs->peer_resolution, (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  EXPECT_EQ(theirs->peer_os, 1);

  // The derivation peers must share: SHA-256 of label, smaller nonce, larger nonce (wire
  // bytes, little-endian), the token its hex and the code its first eight bytes mod 10^6.
  core::Bytes input(kPairingLabel.begin(), kPairingLabel.end());
  // Nonce 0x0807060504030201 becomes bytes 1…8 and 0x1122334455667788 becomes 0x88…0x11; the first
  // is smaller, so it comes first.
  for (std::uint8_t v : {1, 2, 3, 4, 5, 6, 7, 8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}) {
    input.push_back(v);
  }
  const auto digest = core::sha256_digest(input);
  EXPECT_EQ(mine->token, core::hex_encode(digest));
  std::uint64_t head = 0;
  // Rebuilds the first eight digest bytes as a little-endian integer by shifting in from byte 7
  // down to byte 0.
  for (int i = 7; i >= 0; --i)
    head = head << 8 | digest[static_cast<std::size_t>(i)];
  EXPECT_EQ(std::stoull(mine->code), head % 1'000'000);
}

TEST(PairHello, DerivationIgnoresWhichSideComputesAndKeepsLeadingZeros) {
  std::array<std::uint8_t, 8> low{0, 0, 0, 0, 0, 0, 0, 1};
  std::array<std::uint8_t, 8> high{0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(derive_pairing(low, high), derive_pairing(high, low));
  EXPECT_EQ(derive_pairing(low, low).token.size(), 64u);

  bool found_small = false;
  // Tries up to 255 values of one nonce byte until a code below 100,000 appears, to check that
  // such a code is zero-padded to six digits.
  for (std::uint8_t i = 0; i < 255 && !found_small; ++i) {
    high[0] = i;
    const auto secret = derive_pairing(low, high);
    ASSERT_EQ(secret.code.size(), 6u);
    if (std::stoul(secret.code) < 100'000) {
      found_small = true;
      EXPECT_EQ(secret.code.front(), '0');
    }
  }
  EXPECT_TRUE(found_small);
}

TEST(PairHello, PeerOrderAndPeerMistakes) {
  struct Case {
    std::string name;
    std::function<void(Conn&)> peer;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"hello repeated before info",
       [](Conn& p) {
         (void)conn_send(p, PairHello{{9, 9, 9, 9, 9, 9, 9, 9}});
         (void)conn_send(p, PairHello{{1, 2, 3, 4, 5, 6, 7, 8}});
         (void)conn_send(p, PairInfo{800, 600, 0});
       },
       std::nullopt},
      {"info before hello",
       [](Conn& p) {
         (void)conn_send(p, PairInfo{800, 600, 0});
         (void)conn_send(p, PairHello{{1, 2, 3, 4, 5, 6, 7, 8}});
       },
       std::nullopt},
      {"ping during hello",
       [](Conn& p) {
         (void)conn_send(p, PairHello{{1, 2, 3, 4, 5, 6, 7, 8}});
         (void)conn_send(p, Ping{});
       },
       "pairing failed: unexpected frame during hello exchange"},
      {"peer closes",
       [](Conn& p) {
         (void)conn_send(p, PairHello{{1, 2, 3, 4, 5, 6, 7, 8}});
         (void)p.socket.shutdown(ShutdownHow::Write);
       },
       "pairing failed: peer closed during hello exchange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, peer] = connected_pair();
    // The peer's frames are sent before pair_hello starts; socket buffering holds them until they
    // are read.
    c.peer(peer);
    auto result = pair_hello(a, 0x0102030405060708, HelloInfo{1, 1, 3});
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(result->peer_resolution, (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
      EXPECT_EQ(result->peer_os, 0);
      // The peer's nonce is the last hello it sent.
      EXPECT_EQ(result->token,
                derive_pairing({8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8}).token);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), (IoError{IoKind::PermissionDenied, *c.error}));
    }
  }
}

TEST(PairHello, OsWireCodes) {
  EXPECT_EQ(os_wire_code("windows"), 1);
  EXPECT_EQ(os_wire_code("macos"), 2);
  EXPECT_EQ(os_wire_code("linux"), 3);
  // Names are matched case-sensitively, and an unknown name gives 0.
  EXPECT_EQ(os_wire_code("Windows"), 0);
}

}  // namespace
}  // namespace qx::net
