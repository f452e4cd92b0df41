/*
 * Exercises the socket layer over loopback: parsing and resolving text addresses, mapping OS error
 * codes to IoKind values, blocking and non-blocking accepts and reads, cloned handles, gathered
 * writes, and wait_readable with a stop token on TCP and UDP sockets. Each test builds its own
 * listener or connected pair from the loopback helpers, so the tests share no state. Several tests
 * also check that waiting on a socket leaves it blocking. They do this by running a blocking call
 * on another thread and seeing it still pending after a short wait.
 */
#include "net/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "loopback.h"
#include "net/udp_socket.h"

namespace qx::net {
namespace {

using namespace std::chrono_literals;

// Each case either round-trips to the same text or is refused. Refusals cover a missing or empty
// port, a port above 65535, IPv6 without brackets and a host name, so parse takes only literals.
TEST(SocketAddress, TextForms) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> round_trip;  // nullopt: refused
  };
  const Case cases[] = {
      {"127.0.0.1:24801", "127.0.0.1:24801"},
      {"[::1]:8080", "[::1]:8080"},
      {"[fe80::1]:0", "[fe80::1]:0"},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"::1:80", std::nullopt},  // IPv6 needs its brackets
      {"host.example:80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = SocketAddress::parse(c.text);
    ASSERT_EQ(a.has_value(), c.round_trip.has_value());
    if (a) {
      EXPECT_EQ(a->to_string(), *c.round_trip);
    }
  }
  // ip_text drops the brackets and the port that to_string keeps.
  EXPECT_EQ(SocketAddress::parse("[::1]:1")->ip_text(), "::1");
}

TEST(SocketAddress, ResolvesLiteralsWithoutALookup) {
  auto v4 = resolve_address("127.0.0.2:7");
  ASSERT_TRUE(v4) << v4.error().text;
  ASSERT_EQ(v4->size(), 1u);
  EXPECT_EQ(v4->front().to_string(), "127.0.0.2:7");
  auto v6 = resolve_address("[::1]:7");
  ASSERT_TRUE(v6) << v6.error().text;
  EXPECT_EQ(v6->front().to_string(), "[::1]:7");
  // A service name in place of a numeric port is refused as invalid input instead of being looked
  // up.
  EXPECT_EQ(resolve_address("127.0.0.1:http").error().kind, IoKind::InvalidInput);
}

// Besides the kind, the text ends with the raw code, which the test expects to be 111 for
// ECONNREFUSED.
TEST(Socket, OsErrorsNameTheirCode) {
  EXPECT_EQ(os_error(ECONNREFUSED).kind, IoKind::ConnectionRefused);
  EXPECT_TRUE(os_error(ECONNREFUSED).text.ends_with(" (os error 111)"));
  EXPECT_EQ(os_error(EADDRINUSE).kind, IoKind::AddrInUse);
  EXPECT_EQ(os_error(ETIMEDOUT).kind, IoKind::TimedOut);
  EXPECT_EQ(os_error(EACCES).kind, IoKind::PermissionDenied);
  EXPECT_EQ(os_error(EPIPE).kind, IoKind::BrokenPipe);
}

TEST(Socket, NonBlockingAcceptWouldBlockAndBlockingReadTimesOut) {
  testing::LoopbackListener l;
  // With no client connected yet, a non-blocking accept has nothing to return and must report
  // WouldBlock instead of waiting.
  ASSERT_TRUE(l.listener.set_nonblocking(true));
  auto none = l.listener.accept();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoKind::WouldBlock);

  auto client = Socket::connect(l.address, 5s);
  ASSERT_TRUE(client) << client.error().text;
  // The listener goes back to blocking before the accept, so the accept waits for the connection
  // just made instead of racing it.
  ASSERT_TRUE(l.listener.set_nonblocking(false));
  auto accepted = l.listener.accept();
  ASSERT_TRUE(accepted) << accepted.error().text;
  // The accepted peer equals the client's own local address, which ties the two ends together.
  EXPECT_EQ(accepted->peer, client->local_address().value());

  // The same "try again" from the kernel reads as a time-out on a blocking socket and as
  // would-block on a non-blocking one.
  std::uint8_t byte = 0;
  ASSERT_TRUE(accepted->socket.set_read_timeout(10ms));
  auto timed_out = accepted->socket.read({&byte, 1});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, IoKind::TimedOut);
  EXPECT_TRUE(timed_out.error().text.starts_with("read timed out (os error "));
  ASSERT_TRUE(accepted->socket.set_nonblocking(true));
  EXPECT_EQ(accepted->socket.read({&byte, 1}).error().kind, IoKind::WouldBlock);

  // A zero time-out is rejected as invalid input.
  EXPECT_EQ(accepted->socket.set_read_timeout(0ms).error().kind, IoKind::InvalidInput);
}

TEST(Socket, CloneReadsWhatTheOriginalsPeerWrites) {
  auto [a, b] = testing::connected_pair();
  // try_clone gives a second handle on the same connection, so closing b below must not end it.
  auto clone = b.socket.try_clone();
  ASSERT_TRUE(clone) << clone.error().text;
  b.socket.close();  // the clone keeps the connection open
  const std::uint8_t out[3] = {1, 2, 3};
  ASSERT_TRUE(a.socket.write_all(out));
  std::uint8_t in[3] = {};
  std::size_t got = 0;
  // A stream read may return fewer bytes than asked, so reading repeats until all three arrive; a
  // failed or zero read fails the test.
  while (got < 3) {
    auto n = clone->read({in + got, 3 - got});
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  EXPECT_EQ(in[2], 3);
}

// A gathered write larger than the socket's buffers goes out in several sends while the peer
// reads: the header and then every payload byte arrive once and in order.
TEST(Socket, GatheredWriteDeliversBothPartsWhole) {
  auto [a, b] = testing::connected_pair();
  const Bytes head = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  // 8 MiB is meant to exceed the socket buffers. The pattern i*7 + i/4096 shifts every 4096-byte
  // block, so a repeated or misplaced block shows as wrong bytes. For example, byte 4096 holds
  // (4096*7 + 1) mod 256 = 1.
  Bytes body(8u << 20);
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  Bytes got;
  // The reader drains while the writer sends, so the writer can get past full buffers; it stops at
  // the zero read that follows the close below.
  std::thread reader([&, &b = b] {
    std::uint8_t block[65536];
    for (;;) {
      auto n = b.socket.read(block);
      if (!n || *n == 0) return;
      got.insert(got.end(), block, block + *n);
    }
  });
  EXPECT_TRUE(a.socket.write_all_gathered(head, body));
  // Even with an empty payload, the header is still sent.
  EXPECT_TRUE(a.socket.write_all_gathered(head, {}));
  a.socket.close();
  reader.join();
  Bytes want = head;
  want.insert(want.end(), body.begin(), body.end());
  want.insert(want.end(), head.begin(), head.end());  // the second write, without a payload
  // Sizes are compared first, so a mismatch reports two lengths rather than 16 MiB of bytes.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// The listener's wait ends with the stop, requested before or during it, and with a connection
// or data; the sockets waited on block as before (Winsock makes a socket whose readiness it
// reports to an event non-blocking).
TEST(Socket, WaitReadableEndsWithTheStopOrAConnection) {
  testing::LoopbackListener l;
  std::stop_source before;
  before.request_stop();
  // A stop requested before the call makes it return false without waiting.
  EXPECT_EQ(wait_readable(l.listener.native(), before.get_token()), false);

  std::stop_source during;
  auto waiting = std::async(std::launch::async,
                            [&] { return wait_readable(l.listener.native(), during.get_token()); });
  std::this_thread::sleep_for(20ms);  // most likely inside the wait by now
  during.request_stop();
  // If the stop is missed, a connection ends the wait. Otherwise the std::async future, whose
  // destructor blocks until its task finishes, would hang the test.
  if (waiting.wait_for(10s) != std::future_status::ready) {
    (void)Socket::connect(l.address, 5s);  // ends the wait, so that the test can end
    FAIL() << "the stop did not end the wait";
  }
  EXPECT_EQ(waiting.get(), false);

  std::stop_source never;
  auto client = Socket::connect(l.address, 5s);
  ASSERT_TRUE(client) << client.error().text;
  // With a pending connection and a token that is never stopped, the wait returns true.
  EXPECT_EQ(wait_readable(l.listener.native(), never.get_token()), true);
  auto accepted = l.listener.accept();
  ASSERT_TRUE(accepted) << accepted.error().text;
  const std::uint8_t byte[1] = {7};
  ASSERT_TRUE(client->write_all(byte));
  EXPECT_EQ(wait_readable(accepted->socket.native(), never.get_token()), true);
  std::uint8_t in[1] = {};
  EXPECT_EQ(accepted->socket.read(in), 1u);

  // This runs on another thread: had the wait left the listener non-blocking, this accept would
  // return at once instead of still pending after 50 ms.
  auto next = std::async(std::launch::async, [&] { return l.listener.accept(); });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout) << "accept no longer blocks";
  auto second = Socket::connect(l.address, 5s);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(next.get());
}

TEST(UdpSocket, WaitReadableEndsWithADatagramAndTheReceiveStillBlocks) {
  // Port 0 lets the system pick a free port, and local_address then gives the real one to send to.
  auto socket = UdpSocket::bind(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(socket) << socket.error().text;
  const SocketAddress to = socket->local_address().value();
  auto sender = UdpSocket::bind(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(sender) << sender.error().text;
  const std::uint8_t line[3] = {1, 2, 3};
  ASSERT_TRUE(sender->send_to(line, to));
  std::stop_source never;
  EXPECT_EQ(wait_readable(socket->native(), never.get_token()), true);
  std::uint8_t buf[16] = {};
  auto got = socket->recv_from(buf);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->size, 3u);

  // As with the listener, the receive must still block after the wait, and the second datagram
  // lets it finish.
  auto next = std::async(std::launch::async, [&] { return socket->recv_from(buf); });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout) << "the receive no longer blocks";
  ASSERT_TRUE(sender->send_to(line, to));
  EXPECT_TRUE(next.get());
}

}  // namespace
}  // namespace qx::net
