#pragma once

#include <mutex>

#include "engine/session/session_action.h"
#include "net/conn.h"
#include "net/io_error.h"
#include "net/message.h"

namespace qx::engine {

// The sending side of a controller session. Every message goes out whole while the write lock
// is held, whichever thread sends it, so frames of two senders never interleave.
class SessionWriter : public MessageSender {
 public:
  explicit SessionWriter(net::Conn& conn) : conn_(conn) {}
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  net::IoResult<void> send(const net::Message& message) override {
    std::lock_guard lock(mu_);
    return net::conn_send(conn_, message);
  }

  // Holds the write lock for as long as it lives: a batch of actions goes out under one take.
  class Batch : public MessageSender {
   public:
    explicit Batch(SessionWriter& writer) : lock_(writer.mu_), conn_(writer.conn_) {}
    net::IoResult<void> send(const net::Message& message) override {
      return net::conn_send(conn_, message);
    }

   private:
    std::unique_lock<std::mutex> lock_;
    net::Conn& conn_;
  };

 private:
  std::mutex mu_;
  net::Conn& conn_;
};

}  // namespace qx::engine
