#pragma once

// Whether an address leads back to this machine. The direct attempt of a relay session goes to
// an address that the relay names; one of the own addresses would make the session a session
// with the own listener.

#include "net/socket.h"

namespace qx::net {

// True for loopback and unspecified addresses (IPv4, IPv6 and IPv4 mapped into IPv6) and for
// every address that belongs to one of this machine's interfaces (one a socket can be bound
// to). The port plays no part.
bool is_own_address(const SocketAddress& address);

}  // namespace qx::net
