#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "engine/session/session_action.h"
#include "net/conn.h"
#include "net/io_error.h"
#include "net/message.h"

namespace qx::engine {

// The sending side of a session connection, shared by every thread that sends on it. Every
// message goes out whole while the write lock is held, whichever thread sends it, so frames of
// two senders never interleave.
//
// Input, heartbeats and replies go out at once. Bulk data (file and image chunks, screen
// frames) gives way to them: before each message a bulk sender waits, without the lock, until
// the connection has little unsent data, and then until no other message waits for the lock.
// On a connection that holds bulk data back (a slow link), the bulk side also asks for smaller
// pieces of file and image data, each about what the connection passes in 10 ms, and keeps the
// unsent data at two of them. A small message written during a transfer so waits behind little
// file data, not behind a full send buffer, and the link is never left without data.
class SessionWriter : public MessageSender {
 public:
  // The pieces of file or image data that the bulk side asks for.
  static constexpr std::size_t kMinPiece = 4096;
  static constexpr std::size_t kMaxPiece = 32768;

  // send_limit: how long a bulk message waits for the connection to take data before it fails
  // as a timed-out write, as a blocked write would after the connection's send time-out.
  SessionWriter(net::Conn& conn, std::chrono::milliseconds send_limit)
      : conn_(conn), send_limit_(send_limit), bulk_(*this) {}
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  net::IoResult<void> send(const net::Message& message) override;
  net::IoResult<void> send_bulk(const net::Message& message);
  // The piece of file or image data that a bulk message should carry now.
  std::size_t bulk_piece() const { return piece_.load(); }

  // A sender through which every message goes as bulk data.
  MessageSender& bulk() { return bulk_; }

  // Holds the write lock for as long as it lives: a batch of actions goes out under one take,
  // ahead of bulk data as a single message is.
  class Batch : public MessageSender {
   public:
    explicit Batch(SessionWriter& writer) : writer_(writer), lock_(writer.take_ahead()) {}
    ~Batch() { writer_.release(lock_); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    net::IoResult<void> send(const net::Message& message) override {
      return net::conn_send(writer_.conn_, message);
    }

   private:
    SessionWriter& writer_;
    std::unique_lock<std::mutex> lock_;
  };

 private:
  class BulkSender : public MessageSender {
   public:
    explicit BulkSender(SessionWriter& writer) : writer_(writer) {}
    net::IoResult<void> send(const net::Message& message) override {
      return writer_.send_bulk(message);
    }
    std::size_t chunk_limit() const override { return writer_.bulk_piece(); }

   private:
    SessionWriter& writer_;
  };

  // The write lock for a message that goes ahead of bulk data: counted as waiting until taken.
  std::unique_lock<std::mutex> take_ahead();
  // Lets go of the lock and wakes a bulk sender that gave way.
  void release(std::unique_lock<std::mutex>& lock);
  // Counts a bulk message that waited for the connection and then went out; sizes the pieces
  // by the connection's pace once a span of them is measured. Under the lock.
  void meter(std::chrono::steady_clock::duration waited, std::uint64_t bytes);

  // What the bulk side sent in the current span and how long it waited for the connection.
  struct Meter {
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration waited{};
    std::uint64_t bytes = 0;
  };

  std::mutex mu_;
  std::condition_variable gave_way_;
  // Messages waiting for the lock that bulk data gives way to.
  std::atomic<int> waiting_{0};
  std::atomic<std::size_t> piece_{kMaxPiece};
  Meter meter_;
  net::Conn& conn_;
  const std::chrono::milliseconds send_limit_;
  BulkSender bulk_;
};

}  // namespace qx::engine
