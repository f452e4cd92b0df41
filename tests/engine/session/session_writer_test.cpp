#include "engine/session/session_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

#include "support/eventually.h"

namespace qx::engine {
namespace {

using namespace std::chrono_literals;

// Both ends of one loopback connection, as the sessions make them.
struct Pair {
  net::Conn sending;
  net::Conn receiving;
};

Pair connected_pair() {
  auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value();
  auto sending = net::connect_peer(listener.local_address().value().to_string(), 5s).value();
  auto accepted = listener.accept().value();
  return {std::move(sending), net::conn_new(std::move(accepted.socket))};
}

// A transfer on a connection whose peer has stopped reading: the bulk side cannot finish the
// chunk it began. Input queued now must not wait behind that chunk, or behind any after it,
// once the peer reads again.
TEST(SessionWriter, InputQueuedWhileAChunkWaitsGoesFirst) {
  Pair pair = connected_pair();
  SessionWriter writer(pair.sending, 30s);
  // More than any send buffer holds, so that the chunks must wait for the reader.
  constexpr int kChunks = 2000;
  std::atomic<int> begun{0};
  std::atomic<int> done{0};
  std::jthread bulk([&] {
    for (int i = 0; i < kChunks; ++i) {
      begun.store(i + 1);
      net::FileChunk chunk{1, core::Bytes(4096, static_cast<std::uint8_t>(i))};
      if (!writer.bulk().send(chunk)) return;
      done.store(i + 1);
    }
  });
  // Stuck for good while nobody reads: a chunk begun and not done, and a connection that takes
  // no more data.
  ASSERT_TRUE(test::eventually([&] {
    return begun.load() > done.load() && !pair.sending.socket.wait_writable(1ms).value_or(true);
  }));
  const int waiting_chunk = begun.load() - 1;

  std::atomic<bool> input_sent{false};
  std::jthread input([&] {
    ASSERT_TRUE(writer.send(net::MouseMove{1, 0}));
    input_sent.store(true);
  });
  // The input needs no room that the chunk waits for; were it held back behind the chunk, the
  // reader starts after this limit and the order below tells.
  (void)test::eventually([&] { return input_sent.load(); }, 10s);

  // Read up to the input and the chunk that waited.
  int chunks_before_input = -1;
  int chunks = 0;
  while (chunks_before_input < 0 || chunks <= waiting_chunk) {
    auto received = net::conn_recv(pair.receiving);
    ASSERT_TRUE(received && *received) << "the stream ended early";
    if (std::holds_alternative<net::MouseMove>(**received)) {
      chunks_before_input = chunks;
    } else {
      ASSERT_TRUE(std::holds_alternative<net::FileChunk>(**received));
      EXPECT_EQ(std::get<net::FileChunk>(**received).data.front(),
                static_cast<std::uint8_t>(chunks))
          << "chunks out of order";
      ++chunks;
    }
  }
  EXPECT_EQ(chunks_before_input, waiting_chunk);
  EXPECT_TRUE(input_sent.load());
  // The rest is not read: the bulk side's next send fails and it ends.
  (void)pair.sending.socket.shutdown(net::ShutdownHow::Both);
}

}  // namespace
}  // namespace qx::engine
