#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "engine/session/session_action.h"
#include "engine/session/session_writer.h"
#include "net/conn.h"
#include "net/message.h"

namespace qx::engine {

// The sending side of a controlled session: a duplicate of the session's socket with its
// writer, shared by the session thread, the clipboard watcher and the screen stream, so that
// their frames never interleave and the session's replies go ahead of their bulk data. The
// duplicate closes when the last holder lets go.
struct SharedSocket {
  SharedSocket(net::Conn c, std::chrono::milliseconds send_limit)
      : conn(std::move(c)), writer(conn, send_limit) {}
  net::Conn conn;
  SessionWriter writer;
};

using SharedSocketPtr = std::shared_ptr<SharedSocket>;

// A flag by which a session tells one of its helper threads to end.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// Sends one message ahead of any bulk data. A failure is ignored here: a broken connection
// shows up at the session's next read.
void send_locked(SharedSocket& socket, const net::Message& message);

// Sends bulk data (files, images, screen frames) on a controlled session's shared socket, one
// message at a time, so that the session's replies and the clipboard watcher's messages may
// come between the chunks of a frame. Unlike send_locked it gives the error: a helper thread
// ends on a failed send.
class SharedSocketSender : public MessageSender {
 public:
  explicit SharedSocketSender(SharedSocketPtr socket) : socket_(std::move(socket)) {}
  net::IoResult<void> send(const net::Message& message) override;
  std::size_t chunk_limit() const override { return socket_->writer.bulk_piece(); }

 private:
  SharedSocketPtr socket_;
};

}  // namespace qx::engine
