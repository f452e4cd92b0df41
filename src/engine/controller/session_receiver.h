#pragma once

// The controlling side's reader: everything the controlled side sends during a session is read
// by one receiver thread, which turns each message into its effect here and raises a flag when
// the connection ends.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/controlled/inbound_handlers.h"
#include "engine/controlled/injector.h"
#include "engine/screen/frame_assembler.h"
#include "engine/supervisor/guarded.h"
#include "engine/supervisor/net_stat.h"
#include "net/conn.h"

namespace qx::engine {

// What the session loop and its receiver share: when the last Pong arrived (the session's
// start until then), when the outstanding Ping went out, and whether the connection ended.
struct HeartbeatState {
  using Clock = std::chrono::steady_clock;
  explicit HeartbeatState(Clock::time_point start) : last_pong(start) {}

  Guarded<Clock::time_point> last_pong;
  Guarded<std::optional<Clock::time_point>> last_ping;
  std::atomic<bool> ended{false};
};

// Where the receiver puts what arrives. Empty members drop their kind of content.
struct ReceiverParts {
  NetStat* netstat = nullptr;
  std::filesystem::path config_dir;  // for the log
  ClipboardTextWriter set_clipboard_text;
  std::unique_ptr<TransferReceiver> transfer;  // files and images
  std::unique_ptr<FrameAssembler> frames;      // the peer's screen
};

// The receiver's connection over a clone of the session's socket. What the session's own
// connection has read but not handed out yet (frames that arrived in the same read as
// ProbeAck) moves over with it: the receiver would otherwise never see those frames.
net::Conn receiver_conn(net::Conn& session, net::Socket reader, const net::NetTimings& timings);

// The receiver thread's body: reads until the peer closes or reading fails, then sets the
// ended flag. Content that cannot be applied is logged or dropped and never ends it.
void session_receiver_loop(net::Conn conn, std::shared_ptr<HeartbeatState> heartbeat,
                           ReceiverParts parts);

}  // namespace qx::engine
