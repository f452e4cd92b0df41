#pragma once

#include <ostream>
#include <utility>

#include "net/conn.h"
#include "net/socket.h"

namespace qx::net {

// Readable failures for comparisons of I/O errors.
inline void PrintTo(const IoError& e, std::ostream* os) {
  *os << io_kind_name(e.kind) << " \"" << e.text << "\"";
}

}  // namespace qx::net

namespace qx::net::testing {

// A listener on 127.0.0.1 with an ephemeral port, so parallel tests never share one.
struct LoopbackListener {
  LoopbackListener();
  TcpListener listener;
  SocketAddress address;
};

// Both ends of one loopback connection: the connecting side through connect_peer, the
// accepting side through conn_new, each with the given timings.
std::pair<Conn, Conn> connected_pair(const NetTimings& timings = {});

}  // namespace qx::net::testing
