#pragma once

// SocketAddress to and from the system's socket address structures, which POSIX and Winsock
// lay out alike.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <optional>

#include "net/socket.h"

namespace qx::net {

// Fills out and gives the length of the structure that the address's family uses.
std::size_t to_sockaddr(const SocketAddress& a, sockaddr_storage& out);
// None for a family other than IPv4 and IPv6.
std::optional<SocketAddress> from_sockaddr(const sockaddr* sa);

// The IPv4 forms that datagram sockets use; none for an IPv6 address.
std::optional<sockaddr_in> to_sockaddr_v4(const SocketAddress& a);
SocketAddress from_sockaddr_v4(const sockaddr_in& sin);

}  // namespace qx::net
