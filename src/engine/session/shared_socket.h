#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "engine/session/session_action.h"
#include "net/conn.h"
#include "net/message.h"

namespace qx::engine {

// The sending side of a controlled session: a duplicate of the session's socket behind a
// mutex, shared by the session thread, the clipboard watcher and the screen stream, so that
// their frames never interleave. The duplicate closes when the last holder lets go.
struct SharedSocket {
  explicit SharedSocket(net::Conn c) : conn(std::move(c)) {}
  std::mutex mu;
  net::Conn conn;
};

using SharedSocketPtr = std::shared_ptr<SharedSocket>;

// A flag by which a session tells one of its helper threads to end.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// Sends one message under the socket's lock. A failure is ignored here: a broken connection
// shows up at the session's next read.
void send_locked(SharedSocket& socket, const net::Message& message);

// Sends on a controlled session's shared socket, taking its lock for each message alone, so
// that the session's and the clipboard watcher's messages may come between the chunks of a
// frame. Unlike send_locked it gives the error: a helper thread ends on a failed send.
class SharedSocketSender : public MessageSender {
 public:
  explicit SharedSocketSender(SharedSocketPtr socket) : socket_(std::move(socket)) {}
  net::IoResult<void> send(const net::Message& message) override;

 private:
  SharedSocketPtr socket_;
};

}  // namespace qx::engine
