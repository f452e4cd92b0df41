#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>

#include "net/frame.h"
#include "net/io_error.h"
#include "net/message.h"
#include "net/socket.h"
#include "net/timings.h"

namespace qx::net {

// One peer TCP connection: the socket, bytes received but not yet decoded (at most one
// incomplete frame between calls) and messages decoded but not yet handed out. Used by one
// reader at a time; a session that reads and writes from two threads clones the socket
// into a second Conn.
struct Conn {
  explicit Conn(Socket s) : socket(std::move(s)) {}

  RecvBuffer buffer;
  std::deque<Message> queue;
  Socket socket;

  // Reused for every frame sent, so that senders on the input path do not allocate.
  Bytes send_scratch;
  // Set when a frame could not be written whole: the peer's framing may be cut, so nothing
  // more is sent on this connection.
  bool send_failed = false;
  // Bytes of the frames sent whole.
  std::uint64_t sent_bytes = 0;
};

// What a peer connection lets the system hold unsent at first: two transfer chunks (32 KiB), so
// that input and heartbeats written during a transfer wait behind little file data while the
// link never runs dry. A session's bulk sender lowers it with its pieces on a slow link.
inline constexpr std::size_t kPeerUnsentLimit = 65536;

// Resolves "host:port" and connects to the first address that accepts, each attempt limited
// by the whole time-out; TCP_NODELAY is on in the result.
IoResult<Conn> connect_peer(std::string_view address, std::chrono::milliseconds timeout,
                            const NetTimings& timings = {});
// The same over addresses already resolved, tried in order; the last failure is returned.
IoResult<Conn> connect_first(std::span<const SocketAddress> addresses,
                             std::chrono::milliseconds timeout, const NetTimings& timings = {});

// Wraps a connected (or accepted) socket: send time-out, TCP_NODELAY and the unsent limit are
// set, errors in setting them ignored; no read time-out (callers set one as their protocol needs).
Conn conn_new(Socket socket, const NetTimings& timings = {});

// Sends one whole frame. A failure shuts the connection down: a frame cut short would
// leave the peer reading garbage, so the connection is treated as dead from then on.
IoResult<void> conn_send(Conn& conn, const Message& message);

// The next message; nullopt when the peer closed (an incomplete frame left over is never
// delivered). A read time-out comes back as its I/O error; a decoding failure as an
// InvalidData error with the decoder's text, after which the connection is unusable.
IoResult<std::optional<Message>> conn_recv(Conn& conn);
// conn_recv with one deadline for the whole message, however slowly its bytes arrive (a read
// time-out alone is renewed by every byte). Past it: a TimedOut error. The socket's read
// time-out is left unset afterwards.
IoResult<std::optional<Message>> conn_recv_until(Conn& conn,
                                                 std::chrono::steady_clock::time_point deadline);
// The receive operation of the session receiver threads; same contract as conn_recv.
IoResult<std::optional<Message>> recv_frames(Conn& conn);

}  // namespace qx::net
