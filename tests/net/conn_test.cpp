#include "net/conn.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "loopback.h"

namespace qx::net {
namespace {

using namespace std::chrono_literals;
using testing::connected_pair;
using testing::LoopbackListener;

int nodelay_of(const Socket& s) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(static_cast<int>(s.native()), IPPROTO_TCP, TCP_NODELAY, &v, &len);
  return v;
}

Message recv_message(Conn& c) {
  auto r = conn_recv(c);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  EXPECT_TRUE(r && r->has_value());
  return r && *r ? **r : Message{};
}

TEST(Conn, ConnectsWithNoDelayOnBothSidesAndCarriesMessages) {
  auto [client, server] = connected_pair();
  EXPECT_NE(nodelay_of(client.socket), 0);
  EXPECT_NE(nodelay_of(server.socket), 0);

  ASSERT_TRUE(conn_send(client, ClipboardText{"hello"}));
  ASSERT_TRUE(conn_send(server, Pong{}));
  EXPECT_TRUE(recv_message(server) == Message(ClipboardText{"hello"}));
  EXPECT_TRUE(std::holds_alternative<Pong>(recv_message(client)));
}

TEST(Conn, AddressesAreTriedInOrderUntilOneAccepts) {
  SocketAddress refusing;
  {
    LoopbackListener gone;
    refusing = gone.address;
  }  // closed: connecting there is refused
  LoopbackListener open;
  const SocketAddress both[] = {refusing, open.address};
  auto conn = connect_first(both, 5s);
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ(conn->socket.peer_address().value(), open.address);

  auto refused = connect_first(std::span(both, 1), 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoKind::ConnectionRefused);
  EXPECT_TRUE(refused.error().text.ends_with("(os error 111)")) << refused.error().text;
}

TEST(Conn, AddressErrors) {
  auto none = connect_first({}, 5s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (IoError{IoKind::InvalidInput, "address resolved to nothing"}));

  auto no_port = connect_peer("127.0.0.1", 5s);
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().kind, IoKind::InvalidInput);
}

TEST(Conn, TwoFramesInOneSegmentTakeOneRead) {
  auto [client, server] = connected_pair();
  Bytes both = encode_frame(Ping{});
  const Bytes key = encode_frame(Key{65, true, 1});
  both.insert(both.end(), key.begin(), key.end());
  ASSERT_TRUE(client.socket.write_all(both));

  EXPECT_TRUE(std::holds_alternative<Ping>(recv_message(server)));
  EXPECT_EQ(server.queue.size(), 1u);  // the second is already decoded, not left on the socket
  client.socket.close();
  EXPECT_TRUE(recv_message(server) == Message(Key{65, true, 1}));
  auto closed = conn_recv(server);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->has_value());
}

// Chunks large enough to go out with a gathered write, between small frames that do not,
// arrive whole and in order; the receiver may read several frames at once.
TEST(Conn, LargeChunksAndSmallFramesArriveWholeAndInOrder) {
  auto [client, server] = connected_pair();
  std::vector<Message> sent;
  for (std::uint32_t i = 0; i < 40; ++i) {
    Bytes data(i % 3 == 0 ? 32'768 : 100 + i);
    for (std::size_t b = 0; b < data.size(); ++b)
      data[b] = static_cast<std::uint8_t>(b * 31 + i);
    sent.emplace_back(FileChunk{i, std::move(data)});
    if (i % 4 == 0) sent.emplace_back(Ping{});
  }
  std::jthread sender([&, &client = client] {
    for (const Message& m : sent)
      ASSERT_TRUE(conn_send(client, m));
  });
  for (const Message& want : sent) {
    const Message got = recv_message(server);
    ASSERT_TRUE(got == want) << message_name(got);
  }
}

TEST(Conn, PartialFrameSurvivesAReadTimeOutAndIsNeverDeliveredCut) {
  auto [client, server] = connected_pair();
  const Bytes frame = encode_frame(ClipboardText{"split across reads"});
  ASSERT_TRUE(client.socket.write_all(std::span(frame).first(7)));

  ASSERT_TRUE(server.socket.set_read_timeout(20ms));
  auto timed_out = conn_recv(server);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, IoKind::TimedOut);
  EXPECT_NE(timed_out.error().text.find("timed out"), std::string::npos) << timed_out.error().text;

  ASSERT_TRUE(client.socket.write_all(std::span(frame).subspan(7)));
  EXPECT_TRUE(recv_message(server) == Message(ClipboardText{"split across reads"}));

  // A frame cut short by the peer closing is dropped, and the close reads as none.
  ASSERT_TRUE(client.socket.write_all(std::span(frame).first(10)));
  client.socket.close();
  auto closed = conn_recv(server);
  ASSERT_TRUE(closed) << closed.error().text;
  EXPECT_FALSE(closed->has_value());
}

TEST(Conn, OversizedLengthIsRefusedWithoutWaitingForTheBody) {
  auto [client, server] = connected_pair();
  ASSERT_TRUE(conn_send(client, Ping{}));
  EXPECT_TRUE(std::holds_alternative<Ping>(recv_message(server)));

  ASSERT_TRUE(client.socket.write_all(Bytes{0x01, 0x00, 0x10, 0x00}));
  // The body never comes; the refusal must not wait for it.
  auto refused = conn_recv(server);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            (IoError{IoKind::InvalidData, "frame payload 1048577 exceeds max 1048576"}));
}

TEST(Conn, ProtocolErrorIsInvalidDataAndEarlierMessagesStayQueued) {
  auto [client, server] = connected_pair();
  Bytes stream = encode_frame(Ping{});
  for (std::uint8_t b : {2, 0, 0, 0, 2, 9})
    stream.push_back(b);  // MouseButton 9
  ASSERT_TRUE(client.socket.write_all(stream));

  // The read decodes both; the error is reported at once and the Ping handed out after it.
  Message first;
  auto r = conn_recv(server);
  if (r) {
    first = **r;
    r = conn_recv(server);
  } else {
    first = recv_message(server);
  }
  EXPECT_TRUE(std::holds_alternative<Ping>(first));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (IoError{IoKind::InvalidData, "protocol error: unknown mouse button 9"}));
}

TEST(Conn, SendThatCannotFinishKillsTheConnection) {
  NetTimings quick;
  quick.send_timeout = 50ms;
  auto [client, server] = connected_pair(quick);
  // The server never reads, so the socket buffers fill and a frame is cut by the time-out.
  // Frames smaller than what the connection holds unsent, so that some go whole first.
  const FrameChunk chunk{1, Bytes(kPeerUnsentLimit / 4, 0x42)};
  IoResult<void> sent;
  for (int i = 0; i < 10000 && sent; ++i)
    sent = conn_send(client, chunk);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, IoKind::TimedOut);
  EXPECT_NE(sent.error().text.find("timed out"), std::string::npos) << sent.error().text;

  auto after = conn_send(client, Ping{});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, IoKind::BrokenPipe);

  // The peer gets the whole frames, then the end of the stream: never a cut frame.
  std::size_t chunks = 0;
  for (;;) {
    auto r = conn_recv(server);
    ASSERT_TRUE(r) << r.error().text;
    if (!*r) break;
    ++chunks;
  }
  EXPECT_GT(chunks, 0u);
}

}  // namespace
}  // namespace qx::net
