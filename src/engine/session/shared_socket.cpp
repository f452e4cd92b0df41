/*
 * Forwards to the shared writer: send_locked goes ahead of bulk data, and SharedSocketSender's
 * sends go as bulk.
 */
#include "engine/session/shared_socket.h"

namespace qx::engine {

void send_locked(SharedSocket& socket, const net::Message& message) {
  (void)socket.writer.send(message);
}

net::IoResult<void> SharedSocketSender::send(const net::Message& message) {
  return socket_->writer.send_bulk(message);
}

}  // namespace qx::engine
