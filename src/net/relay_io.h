#pragma once

// The I/O side of a relay connection: one thread that connects, signs in and then alone reads
// and writes the socket. Used by the relay client; nothing else needs it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "core/bytes.h"
#include "core/channel.h"
#include "net/io_error.h"
#include "net/relay_address.h"
#include "net/relay_client.h"
#include "net/relay_messages.h"

namespace qx::net {

namespace relay_outbound {
struct Binary {
  core::Bytes bytes;
};
// Goes to the welcome's peer device.
struct Signal {
  nlohmann::json payload;
};
struct Close {};
}  // namespace relay_outbound

using RelayOutbound =
    std::variant<relay_outbound::Binary, relay_outbound::Signal, relay_outbound::Close>;

namespace detail {

// Counters shared by the connection's handle and its I/O thread.
struct RelayCounters {
  std::atomic<std::size_t> queued_bytes{0};
  std::atomic<std::size_t> queued_items{0};
  // Received events not yet taken, by their weight: the I/O thread adds, the reader takes off.
  std::atomic<std::size_t> event_bytes{0};
  std::atomic<bool> alive{true};
  // Woken whenever the I/O thread takes binary bytes off the queue, for a sender that waits
  // for room (relay_wait_for_room).
  std::mutex room_mu;
  std::condition_variable room;

  // The I/O thread took a binary message of n bytes off the queue.
  void took_bytes(std::size_t n) {
    queued_bytes.fetch_sub(n);
    // Taken and released, so that a sender between its look at the count and its wait cannot
    // miss the wake-up.
    { std::lock_guard lock(room_mu); }
    room.notify_all();
  }
};

// A signal as it waits to be taken: the text it came in, parsed again when it is taken. Parsed,
// a small JSON text takes many times its size (a deeply nested one some 25 times), and the
// event budget is to bound what waits.
struct WaitingSignal {
  std::string text;
};

using WaitingRelayEvent = std::variant<RelayEvent, WaitingSignal>;

// An event as the I/O thread queues it, with what it counts against the event budget.
struct QueuedRelayEvent {
  WaitingRelayEvent event;
  std::size_t weight = 0;
};

// What a text message received after the sign-in queues; none for a message that is ignored.
inline std::optional<WaitingRelayEvent> waiting_event_from_text(std::string text) {
  auto event = relay_event_from_text(text);
  if (!event) return std::nullopt;
  if (!std::holds_alternative<relay_event::Signal>(*event)) return std::move(*event);
  text.shrink_to_fit();
  return WaitingSignal{std::move(text)};
}

// The event that a queued one delivers.
inline RelayEvent taken_event(WaitingRelayEvent waiting) {
  if (const auto* signal = std::get_if<WaitingSignal>(&waiting)) {
    // The text gave a signal when it arrived, and gives the same one now.
    return relay_event_from_text(signal->text).value_or(relay_event::Signal{});
  }
  return std::get<RelayEvent>(std::move(waiting));
}

// What one received message counts against the event budget: its size and a fixed share for
// the event itself, so that a flood of empty messages is bounded too.
inline std::size_t relay_event_weight(std::size_t message_bytes) {
  return message_bytes + 64;
}

// Owns the I/O thread. The counters must outlive it.
class RelayIoThread {
 public:
  RelayIoThread(RelayAddress address, std::string url, std::string token,
                const RelayConnectOptions& options, core::Receiver<RelayOutbound> outbound,
                core::Sender<QueuedRelayEvent> events, RelayCounters& counters);
  // Ends the connection (closing handshake bounded by the grace time) and joins the thread.
  ~RelayIoThread();
  RelayIoThread(const RelayIoThread&) = delete;
  RelayIoThread& operator=(const RelayIoThread&) = delete;

  // Waits for the outcome of the connect and sign-in; the limits bound the wait.
  IoResult<RelayWelcome> signed_in();

  // Tells the thread that items were queued, or that events were taken and reading from the
  // relay may go on.
  void wake();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail
}  // namespace qx::net
