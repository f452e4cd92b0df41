#include "loopback.h"

#include <stdexcept>

namespace qx::net::testing {
namespace {

TcpListener bind_loopback() {
  auto l = TcpListener::bind(SocketAddress::loopback_v4(0));
  if (!l) throw std::runtime_error("bind 127.0.0.1:0: " + l.error().text);
  return std::move(*l);
}

}  // namespace

LoopbackListener::LoopbackListener() : listener(bind_loopback()) {
  // The address is read back after binding, so it holds the port the system actually assigned
  // rather than the 0 that was asked for.
  address = listener.local_address().value();
}

std::pair<Conn, Conn> connected_pair(const NetTimings& timings) {
  // The listener is local and is destroyed on return. By then both Conns hold their own sockets,
  // so the pair outlives it.
  LoopbackListener l;
  auto client = connect_peer(l.address.to_string(), std::chrono::seconds(5), timings);
  if (!client) throw std::runtime_error("connect: " + client.error().text);
  // accept runs only after connect_peer has returned, so the finished connection waits in the
  // listener's queue until it is taken.
  auto accepted = l.listener.accept();
  if (!accepted) throw std::runtime_error("accept: " + accepted.error().text);
  return {std::move(*client), conn_new(std::move(accepted->socket), timings)};
}

}  // namespace qx::net::testing
