/*
 * Wraps one IPv4 datagram socket on POSIX systems. bind creates, configures and binds it, and
 * send_to and recv_from move whole datagrams. Each system failure becomes an IoError, and EINTR is
 * retried rather than reported.
 */
#ifndef _WIN32

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net/sockaddr_convert.h"
#include "net/udp_socket.h"

namespace qx::net {
namespace {

int fd_of(const Socket& s) {
  return static_cast<int>(s.native());
}

IoError not_v4() {
  return IoError{IoKind::InvalidInput, "datagram sockets here speak IPv4 only"};
}

IoResult<void> set_flag(const Socket& s, int option, bool on) {
  const int v = on ? 1 : 0;
  if (setsockopt(fd_of(s), SOL_SOCKET, option, &v, sizeof v) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace

IoResult<UdpSocket> UdpSocket::bind(const SocketAddress& addr, Options options) {
  const auto sin = to_sockaddr_v4(addr);
  if (!sin) return std::unexpected(not_v4());
  // SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_os_error());
  // The descriptor is wrapped at once, so every failure return below closes it along with s.
  Socket s(fd);
  if (options.reuse_port) {
    // SO_REUSEPORT only takes effect when it is set before bind, which is why it comes first; a
    // refusal fails the whole bind.
    if (auto r = set_flag(s, SO_REUSEPORT, true); !r) return std::unexpected(r.error());
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*sin), sizeof *sin) != 0) {
    return std::unexpected(last_os_error());
  }
  UdpSocket out(std::move(s));
  // The result is discarded: a socket whose broadcast flag was refused is still returned.
  if (options.broadcast) (void)out.set_broadcast(true);
  return out;
}

IoResult<void> UdpSocket::set_broadcast(bool on) {
  return set_flag(socket_, SO_BROADCAST, on);
}

IoResult<void> UdpSocket::send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to) {
  const auto sin = to_sockaddr_v4(to);
  if (!sin) return std::unexpected(not_v4());
  for (;;) {
    // MSG_NOSIGNAL turns a send on a broken socket into an error instead of a SIGPIPE. A call cut
    // short by a signal is simply repeated.
    const ssize_t n = ::sendto(fd_of(socket_), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&*sin), sizeof *sin);
    if (n >= 0) return {};
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

IoResult<UdpSocket::Datagram> UdpSocket::recv_from(std::span<std::uint8_t> buf) {
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_TRUNC makes the call tell the datagram's whole length, so a cut one is noticed.
    const ssize_t n = ::recvfrom(fd_of(socket_), buf.data(), buf.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) {
      // With MSG_TRUNC, n is the datagram's full length. A 1500-byte datagram read into a 512-byte
      // buffer gives n = 1500 and is rejected after it has already left the queue.
      if (static_cast<std::size_t>(n) > buf.size()) {
        return io_fail(
            IoKind::InvalidData,
            fmt::format("datagram of {} bytes is larger than the {}-byte buffer", n, buf.size()));
      }
      return Datagram{static_cast<std::size_t>(n), from_sockaddr_v4(from)};
    }
    if (errno == EINTR) continue;
    // An expired read time-out shows up as EAGAIN or EWOULDBLOCK.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return io_fail(IoKind::TimedOut, fmt::format("receive timed out (os error {})", errno));
    }
    return std::unexpected(last_os_error());
  }
}

}  // namespace qx::net

#endif  // _WIN32
