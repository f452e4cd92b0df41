#pragma once

// The client of the relay server: connect and sign in, then one I/O thread per connection that
// alone owns the socket, a bounded outbound queue with a byte budget, and the events the
// connection delivers. Relay sessions share one RelayConn between their threads (for example
// through a std::shared_ptr); every function below is safe to call from several threads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "net/io_error.h"
#include "net/relay_messages.h"

namespace qx::net {

// The relay's time limits; the defaults are the documented values, tests shrink them.
struct RelayTimings {
  // From the start of the connect to a finished WebSocket handshake (TLS included).
  std::chrono::milliseconds connect_limit{12'000};
  // From the sign-in message to the welcome.
  std::chrono::milliseconds welcome_limit{12'000};
  std::chrono::milliseconds ping_period{30'000};
  // How long an ending connection may spend on the WebSocket closing handshake before the
  // socket is simply closed; bounds how long releasing a RelayConn can take.
  std::chrono::milliseconds close_grace{1'000};
};

struct RelayLimits {
  std::size_t queue_slots = 512;
  // Payload bytes of binary messages queued and not yet taken by the I/O thread, so a fast local
  // writer cannot fill memory while the relay is slow.
  std::size_t byte_budget = 4'194'304;
  // Largest message accepted from the relay; a larger one ends the connection as a read
  // failure before anything of it is stored. Records are at most 16,412 bytes.
  std::size_t max_message_bytes = 1'048'576;
  // Bytes of events received and not yet taken by relay_next_event. At the budget the I/O
  // thread stops reading from the relay until some are taken, so a relay that floods while
  // nobody reads (during the direct attempt, say) backs up in its own socket instead of in
  // this program's memory.
  std::size_t event_budget = 4'194'304;
};

struct RelayConnectOptions {
  RelayTimings timings;
  RelayLimits limits;
  // PEM certificates trusted for "wss" besides the system's roots (a relay with its own
  // certificate authority, or a test relay).
  std::string extra_ca_pem;
};

namespace detail {
struct RelayConnState;
}

// One signed-in relay connection. Releasing it ends the connection and joins its I/O thread
// (bounded by RelayTimings::close_grace).
class RelayConn {
 public:
  RelayConn(RelayConn&&) noexcept;
  RelayConn& operator=(RelayConn&&) noexcept;
  ~RelayConn();

  const RelayWelcome& welcome() const;
  // False once the I/O thread has ended.
  bool alive() const;
  // Payload bytes of binary messages queued and not yet taken by the I/O thread; 0 once the
  // connection has ended.
  std::size_t queued_bytes() const;
  // Bytes of received events not yet taken by relay_next_event (each counts its message's size
  // and a small fixed share for the event itself).
  std::size_t pending_event_bytes() const;

 private:
  friend IoResult<RelayConn> relay_connect(std::string_view, std::string_view,
                                           const RelayConnectOptions&);
  friend IoResult<void> relay_send(const RelayConn&, core::Bytes);
  friend IoResult<void> relay_send_signal(const RelayConn&, nlohmann::json);
  friend void relay_close(const RelayConn&);
  friend bool relay_wait_for_room(const RelayConn&, std::size_t,
                                  std::chrono::steady_clock::duration);
  friend std::optional<RelayEvent> relay_next_event(const RelayConn&,
                                                    std::chrono::steady_clock::duration);
  explicit RelayConn(std::unique_ptr<detail::RelayConnState> state);
  std::unique_ptr<detail::RelayConnState> state_;
};

// Opens the WebSocket to url ("ws" only to a loopback address; "wss" with the certificate and
// host name verified), sends the sign-in with token and waits for the welcome. Failures:
// "websocket connect to {url} timed out", "relay refused the connection: {code}" (permission
// denied), "relay closed the connection during auth" (unexpected end of file), "relay gave no
// welcome within 12s" (timed out), the JSON reader's text (invalid data), or the socket's and
// WebSocket's own errors.
IoResult<RelayConn> relay_connect(std::string_view url, std::string_view token,
                                  const RelayConnectOptions& options = {});

// Queues one binary message without waiting. A full queue or an exhausted byte budget is
// refused with "relay outbound queue full" (would block: try again shortly); an ended
// connection with "relay connection is gone" (broken pipe).
IoResult<void> relay_send(const RelayConn& conn, core::Bytes payload);

// Queues a signal for the welcome's peer device without waiting; refused as relay_send is,
// except that signals do not count against the byte budget.
IoResult<void> relay_send_signal(const RelayConn& conn, nlohmann::json payload);

// Waits at most timeout until the binary messages queued and not yet taken by the I/O thread come
// to fewer than `bytes` (true), as the I/O thread takes them. An ended connection has room.
bool relay_wait_for_room(const RelayConn& conn, std::size_t bytes,
                         std::chrono::steady_clock::duration timeout);

// Asks the I/O thread to close the connection; a full queue or an ended connection is ignored.
void relay_close(const RelayConn& conn);

// The next event, waiting at most timeout; none when it passes. Once the I/O thread has ended
// and every event is delivered: Closed with "relay io thread ended".
std::optional<RelayEvent> relay_next_event(const RelayConn& conn,
                                           std::chrono::steady_clock::duration timeout);

inline constexpr std::string_view kRelayQueueFull = "relay outbound queue full";
inline constexpr std::string_view kRelayConnectionGone = "relay connection is gone";

}  // namespace qx::net
