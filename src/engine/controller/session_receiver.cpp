/*
 * Runs the controlling side's receiver. receiver_conn builds a second connection over a cloned
 * socket and moves the session connection's unread buffer and queue into it. session_receiver_loop
 * then reads messages one at a time and dispatches each by its kind. Pongs update the
 * HeartbeatState shared with the session loop, and the loop sets that state's ended flag once
 * reading stops.
 */
#include "engine/controller/session_receiver.h"

#include <utility>
#include <variant>

#include "core/engine_log.h"

namespace qx::engine {
namespace {

bool is_transfer(const net::Message& m) {
  return std::holds_alternative<net::FileBatch>(m) || std::holds_alternative<net::FileStart>(m) ||
         std::holds_alternative<net::FileChunk>(m) || std::holds_alternative<net::FileEnd>(m) ||
         std::holds_alternative<net::ImageStart>(m) || std::holds_alternative<net::ImageChunk>(m) ||
         std::holds_alternative<net::ImageEnd>(m);
}

bool is_frame(const net::Message& m) {
  return std::holds_alternative<net::FrameStart>(m) || std::holds_alternative<net::FrameChunk>(m) ||
         std::holds_alternative<net::FrameEnd>(m);
}

void on_pong(HeartbeatState& hb, NetStat* netstat) {
  const auto now = HeartbeatState::Clock::now();
  hb.last_pong.set(now);
  // Reads and clears the pending Ping time in one guarded step, so a second Pong for the same Ping
  // finds none and records no round trip.
  const auto ping = hb.last_ping.with([](auto& slot) { return std::exchange(slot, std::nullopt); });
  if (ping && netstat != nullptr) netstat->record_pong(*ping, now);
}

void on_clipboard_text(ReceiverParts& parts, const std::string& text) {
  // An empty writer and a writer that reports failure both lead to the log line; the text is
  // dropped and the loop goes on.
  if (parts.set_clipboard_text && parts.set_clipboard_text(text)) return;
  core::append_engine_log(parts.config_dir,
                          "clipboard: received text could not be written to the local clipboard");
}

}  // namespace

net::Conn receiver_conn(net::Conn& session, net::Socket reader, const net::NetTimings& timings) {
  net::Conn conn = net::conn_new(std::move(reader), timings);
  // The session connection must not read again after this, since whatever it had buffered or
  // queued now belongs to the receiver and its own buffer and queue are left empty.
  conn.buffer = std::exchange(session.buffer, net::RecvBuffer{});
  conn.queue = std::exchange(session.queue, {});
  return conn;
}

void session_receiver_loop(net::Conn conn, std::shared_ptr<HeartbeatState> heartbeat,
                           ReceiverParts parts) {
  for (;;) {
    auto next = net::recv_frames(conn);
    // A read error (outer empty) and a clean close (inner empty) both end the loop.
    if (!next || !next->has_value()) break;
    net::Message& m = **next;
    if (std::holds_alternative<net::Pong>(m)) {
      on_pong(*heartbeat, parts.netstat);
    } else if (const auto* text = std::get_if<net::ClipboardText>(&m)) {
      on_clipboard_text(parts, text->text);
    } else if (is_transfer(m)) {
      // Transfer messages are moved into the receiver, frame messages are passed by reference, and
      // kinds matched by no branch are ignored.
      if (parts.transfer) parts.transfer->handle(std::move(m));
    } else if (is_frame(m)) {
      if (parts.frames) parts.frames->handle(m);
    }
  }
  // Set only after the loop has stopped, so once the session loop sees ended no further Pong can
  // update the heartbeat.
  heartbeat->ended.store(true);
}

}  // namespace qx::engine
