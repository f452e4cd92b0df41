/*
 * Converts SocketAddress to and from the system sockaddr structures. Ports are swapped between
 * host and network byte order, and the 4 or 16 address bytes are copied unchanged. The IPv6 scope
 * id is carried both ways.
 */
#include "net/sockaddr_convert.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace qx::net {

std::size_t to_sockaddr(const SocketAddress& a, sockaddr_storage& out) {
  // Zeroing leaves sin_zero, flowinfo and the tail of the storage cleared.
  std::memset(&out, 0, sizeof out);
  if (a.family == SocketAddress::Family::V4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(a.port);
    std::memcpy(&sin->sin_addr, a.ip.data(), 4);
    // The returned length is the size to pass along with the storage.
    return sizeof(sockaddr_in);
  }
  // Every family other than V4 is written as IPv6.
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(a.port);
  sin6->sin6_scope_id = a.scope_id;
  std::memcpy(&sin6->sin6_addr, a.ip.data(), 16);
  return sizeof(sockaddr_in6);
}

// sa must point to storage at least as large as the structure for its own family.
std::optional<SocketAddress> from_sockaddr(const sockaddr* sa) {
  SocketAddress a;
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    a.family = SocketAddress::Family::V4;
    a.port = ntohs(sin->sin_port);
    std::memcpy(a.ip.data(), &sin->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = SocketAddress::Family::V6;
    a.port = ntohs(sin6->sin6_port);
    a.scope_id = sin6->sin6_scope_id;
    std::memcpy(a.ip.data(), &sin6->sin6_addr, 16);
    return a;
  }
  // Other families, such as Unix sockets, give no address.
  return std::nullopt;
}

std::optional<sockaddr_in> to_sockaddr_v4(const SocketAddress& a) {
  if (a.family != SocketAddress::Family::V4) return std::nullopt;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(a.port);
  std::memcpy(&sin.sin_addr, a.ip.data(), 4);
  return sin;
}

SocketAddress from_sockaddr_v4(const sockaddr_in& sin) {
  std::array<std::uint8_t, 4> ip{};
  std::memcpy(ip.data(), &sin.sin_addr, 4);
  return SocketAddress::v4(ip, ntohs(sin.sin_port));
}

}  // namespace qx::net
