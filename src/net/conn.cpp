#include "net/conn.h"

#include <algorithm>

namespace qx::net {
namespace {

// What one read asks the socket for: enough for a whole transfer chunk's frame and then some,
// so that a stream of chunks takes about one read per frame or fewer, never two.
constexpr std::size_t kReadChunk = 65536;
// A send buffer that grew past this (a large frame) is given back after its frame.
constexpr std::size_t kKeptSendCapacity = 65536;
// A chunk's data at least this long is sent from where it lies rather than copied into the
// frame buffer first.
constexpr std::size_t kGatherFrom = 4096;

// How much to ask the socket for: a normal read, or the rest of a large frame whose length
// is already known, so that a frame that needs more than one read gets its rest in one.
std::size_t read_size(const RecvBuffer& buf) {
  const auto front = buf.data();
  if (front.size() < kFrameHeader) return kReadChunk;
  const std::uint32_t len =
      static_cast<std::uint32_t>(front[0]) | static_cast<std::uint32_t>(front[1]) << 8 |
      static_cast<std::uint32_t>(front[2]) << 16 | static_cast<std::uint32_t>(front[3]) << 24;
  if (len > kMaxFrameBody) return kReadChunk;
  const std::size_t missing =
      kFrameHeader + len - std::min<std::size_t>(front.size(), kFrameHeader + len);
  return std::max(missing, kReadChunk);
}

}  // namespace

Conn conn_new(Socket socket, const NetTimings& timings) {
  (void)socket.set_write_timeout(timings.send_timeout);
  // Input frames are tiny and latency-bound; never hold them back to fill a segment.
  (void)socket.set_nodelay(true);
  // Bulk senders wait for this before each chunk (wait_writable), so what is written after a
  // chunk does not queue behind a full send buffer.
  (void)socket.limit_unsent(kPeerUnsentLimit);
  return Conn(std::move(socket));
}

IoResult<Conn> connect_first(std::span<const SocketAddress> addresses,
                             std::chrono::milliseconds timeout, const NetTimings& timings) {
  if (addresses.empty()) return io_fail(IoKind::InvalidInput, "address resolved to nothing");
  IoError last;
  for (const auto& addr : addresses) {
    auto sock = Socket::connect(addr, timeout);
    if (!sock) {
      last = sock.error();
      continue;
    }
    if (auto r = sock->set_nodelay(true); !r) return std::unexpected(r.error());
    return conn_new(std::move(*sock), timings);
  }
  return std::unexpected(last);
}

IoResult<Conn> connect_peer(std::string_view address, std::chrono::milliseconds timeout,
                            const NetTimings& timings) {
  auto addresses = resolve_address(address);
  if (!addresses) return std::unexpected(addresses.error());
  return connect_first(*addresses, timeout, timings);
}

IoResult<void> conn_send(Conn& conn, const Message& message) {
  if (conn.send_failed) {
    return io_fail(IoKind::BrokenPipe, "connection closed after a frame could not be sent whole");
  }
  const auto data = encode_frame_head_into(message, conn.send_scratch);
  const std::size_t frame_bytes = conn.send_scratch.size() + data.size();
  IoResult<void> r;
  if (data.size() >= kGatherFrom) {
    r = conn.socket.write_all_gathered(conn.send_scratch, data);
  } else {
    if (!data.empty()) conn.send_scratch.insert(conn.send_scratch.end(), data.begin(), data.end());
    r = conn.socket.write_all(conn.send_scratch);
  }
  if (conn.send_scratch.capacity() > kKeptSendCapacity) Bytes().swap(conn.send_scratch);
  if (!r) {
    conn.send_failed = true;
    // Also wakes a reader on a clone of this socket, so the whole session ends.
    (void)conn.socket.shutdown(ShutdownHow::Both);
    return r;
  }
  conn.sent_bytes += frame_bytes;
  return r;
}

namespace {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

IoResult<std::optional<Message>> receive(Conn& conn, Deadline deadline) {
  for (;;) {
    if (!conn.queue.empty()) {
      Message m = std::move(conn.queue.front());
      conn.queue.pop_front();
      return m;
    }
    // Frames left behind by a decoding error that cut the last batch short.
    auto decoded = decode_frame(conn.buffer);
    if (!decoded) return std::unexpected(wire_error_to_io(decoded.error()));
    if (*decoded) return std::move(**decoded);

    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return io_fail(IoKind::TimedOut, "frame not complete in time");
      if (auto set = conn.socket.set_read_timeout(left); !set) return std::unexpected(set.error());
    }
    auto space = conn.buffer.prepare(read_size(conn.buffer));
    auto n = conn.socket.read(space);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::nullopt;
    conn.buffer.commit(*n);
    for (;;) {
      auto next = decode_frame(conn.buffer);
      if (!next) return std::unexpected(wire_error_to_io(next.error()));
      if (!*next) break;
      conn.queue.push_back(std::move(**next));
    }
  }
}

}  // namespace

IoResult<std::optional<Message>> conn_recv(Conn& conn) {
  return receive(conn, std::nullopt);
}

IoResult<std::optional<Message>> conn_recv_until(Conn& conn,
                                                 std::chrono::steady_clock::time_point deadline) {
  auto received = receive(conn, deadline);
  (void)conn.socket.set_read_timeout(std::nullopt);
  return received;
}

IoResult<std::optional<Message>> recv_frames(Conn& conn) {
  // Every read decodes all complete frames into the queue, so looking at the buffer before
  // reading the socket differs only after a decoding error, which ends a session anyway.
  return conn_recv(conn);
}

}  // namespace qx::net
