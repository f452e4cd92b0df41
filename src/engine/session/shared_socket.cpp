#include "engine/session/shared_socket.h"

namespace qx::engine {

void send_locked(SharedSocket& socket, const net::Message& message) {
  std::lock_guard lock(socket.mu);
  (void)net::conn_send(socket.conn, message);
}

net::IoResult<void> SharedSocketSender::send(const net::Message& message) {
  std::lock_guard lock(socket_->mu);
  return net::conn_send(socket_->conn, message);
}

}  // namespace qx::engine
