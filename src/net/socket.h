#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/io_error.h"

namespace qx::net {

// An IPv4 or IPv6 socket address, independent of the platform's sockaddr types.
struct SocketAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> ip{};  // V4 uses the first four bytes
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;  // V6 only

  static SocketAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddress loopback_v4(std::uint16_t port) { return v4({127, 0, 0, 1}, port); }
  // "a.b.c.d:port" or "[v6]:port"; no name resolution.
  static std::optional<SocketAddress> parse(std::string_view text);

  // The IP text alone, and the IP with the port ("[v6]:port" for IPv6).
  std::string ip_text() const;
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Resolves "host:port" (a name or an IP address; IPv6 in brackets) in the resolver's order.
IoResult<std::vector<SocketAddress>> resolve_address(std::string_view host_port);

using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kInvalidSocket = -1;

enum class ShutdownHow { Read, Write, Both };

// Waits without a time-out until the socket has a connection or data to read (true) or stop is
// requested (false, also when both hold), so that a thread which must notice a stop never
// blocks for ever in accept or a receive, and an idle one never wakes. The stop reaches the
// wait through the system (an event of its own), not through the network: a listener is woken
// also where no connection to itself can be made, as in a network without a loopback.
IoResult<bool> wait_readable(NativeSocket s, std::stop_token stop);

// One owned stream socket; closed on destruction. Blocking unless set otherwise. A read or
// write that runs into the socket's time-out fails with kind TimedOut, and its text says
// "timed out", on every platform.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // A TCP connection to one address, given up after the time-out ("connection timed out").
  static IoResult<Socket> connect(const SocketAddress& addr, std::chrono::milliseconds timeout);

  bool valid() const { return handle_ != kInvalidSocket; }
  NativeSocket native() const { return handle_; }

  // Some bytes, or 0 when the peer closed its side.
  IoResult<std::size_t> read(std::span<std::uint8_t> buf);
  // Some of the bytes (at least one on success).
  IoResult<std::size_t> write(std::span<const std::uint8_t> buf);
  // All of the bytes; on failure some of them may already have gone out.
  IoResult<void> write_all(std::span<const std::uint8_t> buf);
  // All of first and then all of second, handed to the system together (one segment where
  // they fit), so that a header and the payload after it need not be copied into one buffer.
  IoResult<void> write_all_gathered(std::span<const std::uint8_t> first,
                                    std::span<const std::uint8_t> second);

  // nullopt clears the time-out (reads block). A zero duration is refused (InvalidInput).
  IoResult<void> set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
  IoResult<void> set_write_timeout(std::optional<std::chrono::milliseconds> timeout);
  IoResult<void> set_nodelay(bool on);
  IoResult<void> set_nonblocking(bool on);
  // Keeps what the system holds of this connection and has not yet sent to about `bytes`, so
  // that a message written after a stream of bulk data waits behind little of it: on Linux
  // the unsent low-water mark (TCP_NOTSENT_LOWAT), on Windows a send buffer of that size, to
  // which what the connection needs in flight (its ideal send backlog) is added whenever
  // wait_writable looks. Clones share the limit.
  IoResult<void> limit_unsent(std::size_t bytes);
  // Waits until a write would find the unsent data below its limit (true) or the time-out
  // passes (false). A connection that failed or was shut down counts as writable: the write
  // then tells what became of it.
  IoResult<bool> wait_writable(std::chrono::milliseconds timeout);
  // The system's receive buffer for the connection: what a peer can have sent that this side
  // has not read yet.
  IoResult<void> set_receive_buffer(std::size_t bytes);
  IoResult<void> shutdown(ShutdownHow how);

  // A second handle on the same connection, for a reader beside a writer.
  IoResult<Socket> try_clone() const;
  IoResult<SocketAddress> local_address() const;
  IoResult<SocketAddress> peer_address() const;

  void close();

 private:
  // Some of first and, once first goes whole, of second, in one system call: how many bytes
  // went.
  IoResult<std::size_t> write_parts(std::span<const std::uint8_t> first,
                                    std::span<const std::uint8_t> second);

  NativeSocket handle_ = kInvalidSocket;
};

// A listening TCP socket.
class TcpListener {
 public:
  // Binds with address reuse (so a restarted listener gets its port back) and listens.
  static IoResult<TcpListener> bind(const SocketAddress& addr);

  struct Accepted {
    Socket socket;
    SocketAddress peer;
  };
  // Blocks for the next connection, unless non-blocking (then WouldBlock when none waits).
  IoResult<Accepted> accept();
  IoResult<SocketAddress> local_address() const { return socket_.local_address(); }
  IoResult<void> set_nonblocking(bool on) { return socket_.set_nonblocking(on); }
  NativeSocket native() const { return socket_.native(); }

 private:
  explicit TcpListener(Socket s) : socket_(std::move(s)) {}
  Socket socket_;
};

}  // namespace qx::net
