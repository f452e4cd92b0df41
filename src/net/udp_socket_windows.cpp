/*
 * Implements the same IPv4 datagram socket over Winsock. bind checks the address and that Winsock
 * is ready, creates a non-inheritable socket, sets port sharing and the reset behaviour before
 * binding, then tries broadcast. send_to and recv_from each make a single call and map Winsock
 * codes onto IoError kinds.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <fmt/format.h>
#include <mswsock.h>

#include <cstring>

#include "core/winsock_ready.h"
#include "net/sockaddr_convert.h"
#include "net/udp_socket.h"

namespace qx::net {
namespace {

SOCKET sock_of(const Socket& s) {
  return static_cast<SOCKET>(s.native());
}

IoError not_v4() {
  return IoError{IoKind::InvalidInput, "datagram sockets here speak IPv4 only"};
}

IoResult<void> set_flag(const Socket& s, int option, bool on) {
  const BOOL v = on ? TRUE : FALSE;
  if (setsockopt(sock_of(s), SOL_SOCKET, option, reinterpret_cast<const char*>(&v), sizeof v) !=
      0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

}  // namespace

IoResult<UdpSocket> UdpSocket::bind(const SocketAddress& addr, Options options) {
  const auto sin = to_sockaddr_v4(addr);
  if (!sin) return std::unexpected(not_v4());
  // The address is checked first, so an IPv6 address fails with InvalidInput even where Winsock is
  // unavailable.
  if (!core::winsock_ready()) return io_fail(IoKind::Other, "Windows sockets are unavailable");
  const SOCKET raw = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (raw == INVALID_SOCKET) return std::unexpected(last_os_error());
  // The socket is wrapped before any option is set, so the failure returns below close it along
  // with s.
  Socket s(static_cast<NativeSocket>(raw));
  // Windows has no SO_REUSEPORT; SO_REUSEADDR on a datagram socket shares the port the same
  // way (every socket bound to it sees broadcasts).
  if (options.reuse_port) {
    if (auto r = set_flag(s, SO_REUSEADDR, true); !r) return std::unexpected(r.error());
  }
  // A datagram to a closed port must not make the next receive fail with a reset.
  BOOL report_resets = FALSE;
  DWORD ignored = 0;
  ::WSAIoctl(raw, SIO_UDP_CONNRESET, &report_resets, sizeof report_resets, nullptr, 0, &ignored,
             nullptr, nullptr);
  if (::bind(raw, reinterpret_cast<const sockaddr*>(&*sin), sizeof *sin) != 0) {
    return std::unexpected(last_os_error());
  }
  UdpSocket out(std::move(s));
  // A refused broadcast flag is dropped and the socket is still returned.
  if (options.broadcast) (void)out.set_broadcast(true);
  return out;
}

IoResult<void> UdpSocket::set_broadcast(bool on) {
  return set_flag(socket_, SO_BROADCAST, on);
}

IoResult<void> UdpSocket::send_to(std::span<const std::uint8_t> bytes, const SocketAddress& to) {
  const auto sin = to_sockaddr_v4(to);
  if (!sin) return std::unexpected(not_v4());
  // There is no retry on interruption here, and the length is passed as an int.
  const int n = ::sendto(sock_of(socket_), reinterpret_cast<const char*>(bytes.data()),
                         static_cast<int>(bytes.size()), 0,
                         reinterpret_cast<const sockaddr*>(&*sin), sizeof *sin);
  if (n < 0) return std::unexpected(last_os_error());
  return {};
}

IoResult<UdpSocket::Datagram> UdpSocket::recv_from(std::span<std::uint8_t> buf) {
  sockaddr_in from{};
  int len = sizeof from;
  const int n =
      ::recvfrom(sock_of(socket_), reinterpret_cast<char*>(buf.data()),
                 static_cast<int>(buf.size()), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n >= 0) return Datagram{static_cast<std::size_t>(n), from_sockaddr_v4(from)};
  // The code is read once and reused for every check below and for the final error.
  const int code = ::WSAGetLastError();
  // Windows consumes a datagram longer than the buffer and says so with this error.
  if (code == WSAEMSGSIZE) {
    return io_fail(IoKind::InvalidData,
                   fmt::format("datagram is larger than the {}-byte buffer", buf.size()));
  }
  // A read time-out set on the socket shows up as WSAETIMEDOUT; WSAEWOULDBLOCK is mapped to the
  // same kind.
  if (code == WSAETIMEDOUT || code == WSAEWOULDBLOCK) {
    return io_fail(IoKind::TimedOut, fmt::format("receive timed out (os error {})", code));
  }
  return std::unexpected(os_error(code));
}

}  // namespace qx::net
