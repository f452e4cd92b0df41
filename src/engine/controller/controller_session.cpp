/*
 * Runs one controlling session: connect to the peer address, authenticate with the pair token,
 * send a Probe and require a ProbeAck, then store what reaching the peer showed and publish the
 * connected status. LiveSession owns the running part: start sets up the capture, a receiver
 * thread on a cloned socket, the add-ons and a viewer input session, and loop reads captured input
 * in batches and turns it into crossing actions. Each round the loop also checks the stop flag,
 * the peer's end, add-on failure and the heartbeat, whose HeartbeatState it shares with the
 * receiver thread. teardown then undoes the setup in a fixed order.
 */
#include "engine/controller/controller_session.h"

#include <fmt/format.h>

#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine_log.h"
#include "core/settings_store.h"
#include "engine/controller/controller_services.h"
#include "engine/controller/session_receiver.h"
#include "engine/screen/viewer_input.h"
#include "engine/session/message_log_text.h"
#include "engine/session/session_writer.h"
#include "engine/supervisor/engine_context.h"
#include "net/auth.h"
#include "net/conn.h"

namespace qx::engine {
namespace {

using Clock = std::chrono::steady_clock;

// Writes to the engine log in the config folder; the id prefix is formatted once, not per line.
class SessionLog {
 public:
  SessionLog(std::filesystem::path folder, std::string own_id)
      : folder_(std::move(folder)), prefix_(fmt::format("[{}] ", own_id)) {}
  // A line of this session, prefixed with the own id.
  void line(std::string_view text) const {
    core::append_engine_log(folder_, prefix_ + std::string(text));
  }
  // A line without the prefix.
  void plain(std::string_view text) const { core::append_engine_log(folder_, text); }

 private:
  std::filesystem::path folder_;
  std::string prefix_;
};

// Only called on a reply that is not an error: injection_probe returns on errors first. An empty
// optional means the peer closed the stream.
std::string describe_reply(const net::IoResult<std::optional<net::Message>>& reply) {
  if (!reply->has_value()) return "end of stream";
  return message_log_text(**reply);
}

// Sends Probe and waits for ProbeAck: a peer that cannot inject input is no use as a target.
net::IoResult<void> injection_probe(net::Conn& conn, std::chrono::milliseconds limit) {
  // A failed send is returned unchanged, with no read attempted.
  if (auto sent = net::conn_send(conn, net::Probe{}); !sent) return sent;
  (void)conn.socket.set_read_timeout(limit);
  // The read timeout bounds only the probe reply and is cleared right after, so later reads on
  // this socket have no limit; errors from setting it are ignored.
  auto reply = net::conn_recv(conn);
  (void)conn.socket.set_read_timeout(std::nullopt);
  if (!reply) {
    // The receive error's kind is kept, and the text names the limit: with 1500 ms a timeout reads
    // "…within 1500ms: " followed by the socket's own text.
    return net::io_fail(reply.error().kind,
                        fmt::format("injection probe failed: peer did not confirm injection "
                                    "within {}: {}",
                                    limit_text(limit), reply.error().text));
  }
  // End of stream and every message other than ProbeAck end as InvalidData.
  if (reply->has_value() && std::holds_alternative<net::ProbeAck>(**reply)) return {};
  return net::io_fail(
      net::IoKind::InvalidData,
      fmt::format("injection probe failed: unexpected reply {}", describe_reply(reply)));
}

// The install id that the peer announces on the LAN: that of the one machine discovery hears
// at the address this session logged in to, where the login showed the peer to be. None on
// the relay route (the address is a bridge of this machine), while discovery is off, or when
// several machines claim the address.
std::optional<std::string> announced_id_at(const ControllerSessionArgs& a, EngineShared& shared) {
  // A path is set only on the relay route, where the address is a local bridge port, not the peer.
  if (a.path) return std::nullopt;
  const auto heard = shared.context.controller.lan_discovery.current();
  if (!heard) return std::nullopt;
  std::optional<std::string> found;
  for (const net::DiscoveredPeer& p : *heard) {
    // The discovered "ip:port" text must equal the session address exactly; a host name or other
    // spelling never matches.
    if (fmt::format("{}:{}", p.ip, p.port) != a.address) continue;
    // A second machine at the same address makes the answer ambiguous, so no id is returned.
    if (found) return std::nullopt;
    found = p.id;
  }
  return found;
}

// What reaching the peer showed, stored in every record of the peer under the settings file's
// lock (so that a save by the shell at the same moment is not lost): the healed address that
// worked, and the install id the peer announces. The running discovery then keeps the peer by
// both when made-up machines fill its table.
void remember_reached_peer(const ControllerSessionArgs& a, EngineShared& shared) {
  const std::optional<std::string> announced = announced_id_at(a, shared);
  // Nothing new to store: the settings file is not rewritten.
  if (!a.healed_address && !announced) return;
  bool healed = false;
  bool tied = false;
  auto saved = core::update_settings(
      shared.config_dir, shared.context.controller.local, [&](core::Settings& s) {
        for (auto& m : s.machines) {
          // A record counts as the peer's when its token equals the record token or its id equals
          // the target id, so every such record is updated.
          const bool same_token = m.token && a.record_token && *m.token == *a.record_token;
          if (!same_token && m.id != a.target_id) continue;
          // Only real changes are written and flagged, so the log lines and set_paired below
          // follow actual changes.
          if (a.healed_address && m.addr != a.healed_address) {
            m.addr = a.healed_address;
            healed = true;
          }
          if (announced && m.install_id != announced) {
            m.install_id = announced;
            tied = true;
          }
        }
      });
  // If the save fails, nothing is logged and discovery is not told.
  if (!saved) return;
  const auto log = [&](std::string_view text) { core::append_engine_log(shared.config_dir, text); };
  if (healed) {
    log(fmt::format("controller: healed address for {} persisted: {}", a.target_name,
                    *a.healed_address));
  }
  if (tied) log(fmt::format("controller: {} announces itself as {}", a.target_name, *announced));
  if (healed || tied) {
    // Discovery receives the paired list derived from the settings just saved, so it sees the new
    // address and install id.
    shared.context.controller.lan_discovery.set_paired(net::paired_peers_of(saved->settings));
  }
}

// With no path, the status says "lan"; the label goes into detail only for "lan", where a bridge
// found a direct path.
void publish_connected(const ControllerSessionArgs& a, EngineShared& shared) {
  EngineStatus status = new_status(phase::kConnected);
  status.peer_id = a.target_id;
  status.peer_name = a.target_name;
  status.path = a.path.value_or("lan");
  if (*status.path == "lan" && !a.label.empty()) status.detail = a.label;
  publish_status(shared, status);
}

// These parts move into the receiver thread: a transfer receiver is made per session only when its
// factory exists, and each session gets its own FrameAssembler over the viewer frame.
ReceiverParts receiver_parts(EngineContext& ctx) {
  ReceiverParts parts;
  parts.netstat = &ctx.netstat;
  parts.config_dir = ctx.config_dir;
  parts.set_clipboard_text = ctx.inbound.set_clipboard_text;
  if (ctx.inbound.transfer_receiver) parts.transfer = ctx.inbound.transfer_receiver();
  parts.frames = std::make_unique<FrameAssembler>(ctx.screen_viewer.frame);
  return parts;
}

// How a running session ended: an error, or none when the capture channel closed.
struct SessionEnd {
  std::optional<net::IoError> error;
  std::string reason() const {
    return error ? fmt::format("send/recv error: {}", error->text) : "capture channel closed";
  }
};

SessionEnd end_with(net::IoKind kind, std::string text) {
  return {net::IoError{kind, std::move(text)}};
}

// The running part of a session: everything created once the peer passed the probe.
class LiveSession {
 public:
  // Holds references to args, shared, conn, capture and log, which run_controller_session keeps on
  // its stack for the whole run.
  LiveSession(const ControllerSessionArgs& args, EngineShared& shared, net::Conn& conn,
              platform::InputCapture& capture, const SessionLog& log)
      : args_(args),
        shared_(shared),
        timings_(shared.context.timings.controller),
        conn_(conn),
        capture_(capture),
        log_(log),
        writer_(conn, shared.context.timings.net.send_timeout),
        crossing_(new_crossing_state(args.layout, args.own_id, args.target_id, args.crossing)) {}

  net::IoResult<void> run();

 private:
  std::optional<net::IoError> start();
  SessionEnd loop();
  std::optional<SessionEnd> run_events(std::vector<platform::CapturedEvent>& events);
  std::optional<SessionEnd> heartbeat();
  void teardown(const SessionEnd& end);

  const ControllerSessionArgs& args_;
  EngineShared& shared_;
  const ControllerTimings& timings_;
  net::Conn& conn_;
  platform::InputCapture& capture_;
  const SessionLog& log_;
  SessionWriter writer_;
  CrossingState crossing_;

  std::optional<platform::CaptureHandle> capture_handle_;
  std::shared_ptr<HeartbeatState> heartbeat_;
  std::jthread receiver_;
  platform::CaptureReceiver captured_;
  std::unique_ptr<SessionAddons> addons_;
  std::uint64_t forwarded_ = 0;
  ViewerSessionState viewer_;
  Clock::time_point loop_start_;
  Clock::time_point last_ping_;
};

// Capture starts first; if it or the socket clone fails, start returns before the add-ons or the
// viewer session exist, which is what run's cleanup relies on.
std::optional<net::IoError> LiveSession::start() {
  auto [capture_tx, capture_rx] = core::make_channel<platform::CapturedEvent>();
  auto handle = platform::start_capture(capture_, std::move(capture_tx));
  if (!handle) {
    return net::IoError{net::IoKind::Other,
                        fmt::format("capture start failed: {}", handle.error().display())};
  }
  capture_handle_.emplace(std::move(*handle));
  log_.line("controller: capture self-check ok (keyboard + mouse hooks live)");

  // The receiver thread reads through its own socket handle while this thread writes through
  // conn_.
  auto reader = conn_.socket.try_clone();
  if (!reader) return reader.error();
  heartbeat_ = std::make_shared<HeartbeatState>(Clock::now());
  receiver_ =
      std::jthread([conn = receiver_conn(conn_, std::move(*reader), shared_.context.timings.net),
                    hb = heartbeat_, parts = receiver_parts(shared_.context)]() mutable {
        session_receiver_loop(std::move(conn), std::move(hb), std::move(parts));
      });

  captured_ = std::move(capture_rx);

  const auto& make_addons = shared_.context.controller.session_addons;
  // When there is no factory, or it returns null, a plain SessionAddons stands in, so the loop
  // calls failed and round without null checks.
  addons_ = make_addons ? make_addons(writer_) : nullptr;
  if (!addons_) addons_ = std::make_unique<SessionAddons>();
  // From here the session runs until teardown: the viewer's input given meanwhile is its own.
  viewer_.input_session = shared_.context.screen_viewer.input.begin_session();
  // loop_start_ is the origin of crossing_.now_ms; last_ping_ starts here too, so the first Ping
  // goes out one ping_interval after start.
  loop_start_ = Clock::now();
  last_ping_ = loop_start_;
  return std::nullopt;
}

// Folds one batch of captured events into actions; now_ms is refreshed only for events carrying a
// point. The events are cleared even when no action results, so the next round starts empty.
std::optional<SessionEnd> LiveSession::run_events(std::vector<platform::CapturedEvent>& events) {
  SessionActions actions;
  for (const platform::CapturedEvent& event : events) {
    std::optional<PointF> point;
    if (event.point) {
      crossing_.now_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - loop_start_)
              .count());
      point = PointF{static_cast<double>(event.point->x), static_cast<double>(event.point->y)};
    }
    append_actions(actions, handle_captured(crossing_, point, event.message));
  }
  events.clear();
  if (actions.empty()) return std::nullopt;
  {
    SessionWriter::Batch batch(writer_);
    SessionOutputs out{batch, capture_, shared_.config_dir};
    // On error the session ends, and remember_warp is skipped for the batch.
    if (auto ran = run_session_actions(out, actions, args_.own_id, forwarded_); !ran) {
      return SessionEnd{ran.error()};
    }
  }
  // Runs after the batch's scope has closed.
  remember_warp(crossing_, actions);
  return std::nullopt;
}

// With ping_interval 1 s and heartbeat_loss 6 s, a Ping goes out at most once a second, and a last
// Pong older than 6 s ends the session as TimedOut with "no Pong for 6s".
std::optional<SessionEnd> LiveSession::heartbeat() {
  const auto now = Clock::now();
  if (now - last_ping_ >= timings_.ping_interval) {
    if (auto sent = writer_.send(net::Ping{}); !sent) return SessionEnd{sent.error()};
    heartbeat_->last_ping.set(now);
    last_ping_ = now;
  }
  if (now - heartbeat_->last_pong.get() >= timings_.heartbeat_loss) {
    return end_with(net::IoKind::TimedOut, fmt::format("peer heartbeat lost: no Pong for {}",
                                                       limit_text(timings_.heartbeat_loss)));
  }
  return std::nullopt;
}

// The round's route sends a message straight to the writer while the remote side is inactive;
// while it is active, the message goes through dispatch_captured and runs as actions.
SessionEnd LiveSession::loop() {
  std::vector<platform::CapturedEvent> events;
  events.reserve(timings_.max_batch);
  SessionRound round{crossing_, writer_,
                     [this](const net::Message& m) -> net::IoResult<void> {
                       if (!crossing_.remote_active) return writer_.send(m);
                       const SessionActions actions = dispatch_captured(crossing_, m);
                       SessionWriter::Batch batch(writer_);
                       SessionOutputs out{batch, capture_, shared_.config_dir};
                       return run_session_actions(out, actions, args_.own_id, forwarded_);
                     },
                     forwarded_};
  ViewerRoundOutputs viewer_out{round.route, writer_, forwarded_};
  const PixelSize peer = machine_size(crossing_.layout, args_.target_id);
  // The input is read on this thread where the capture lends it: no other thread's wake-up
  // stands between a move and its way to the peer.
  platform::InputLoan input(capture_);
  for (;;) {
    // Waits at most input_wait; a timeout is not Closed, so the round still runs its checks with
    // an empty batch.
    auto first = input.next(captured_, timings_.input_wait);
    if (first) {
      events.push_back(std::move(*first));
      // Drains whatever is queued, without waiting, up to max_batch events in one batch.
      while (events.size() < timings_.max_batch) {
        auto more = captured_.try_recv();
        if (!more) break;
        events.push_back(std::move(*more));
      }
    } else if (first.error() == core::RecvError::Closed) {
      return {};
    }
    if (auto end = run_events(events)) return *end;
    // A session must not outlive its engine: a stopped engine's session would keep this
    // machine's input and the peer's control slot.
    if (shared_.stop.load()) return end_with(net::IoKind::Interrupted, "engine stopped");
    if (heartbeat_->ended.load()) {
      return end_with(net::IoKind::UnexpectedEof, "peer closed the session");
    }
    // Add-on failure is checked before the heartbeat and before the add-ons' own round.
    if (addons_->failed()) {
      return end_with(net::IoKind::BrokenPipe, "bulk transfer failed (see engine.log)");
    }
    if (auto end = heartbeat()) return *end;
    if (auto r = addons_->round(round); !r) return SessionEnd{r.error()};
    if (auto r = viewer_round(viewer_, shared_.context.screen_viewer, viewer_out, peer.w, peer.h);
        !r) {
      return SessionEnd{r.error()};
    }
  }
}

// The swallow flag is reset only when this session had the remote side active. The socket is shut
// between the add-ons' request_stop and stop and before the receiver join.
void LiveSession::teardown(const SessionEnd& end) {
  // A newer session that took the capture over keeps its own swallow flag.
  if (crossing_.remote_active && capture_handle_) capture_handle_->set_swallow(false);
  if (addons_) addons_->request_stop();
  (void)conn_.socket.shutdown(net::ShutdownHow::Both);
  if (addons_) addons_->stop();
  // Clears the traffic figures and the last frame, so nothing of this session stays on show.
  shared_.context.netstat.reset();
  shared_.context.screen_viewer.frame.reset();
  // The page may still show the last picture; what is given on it must reach no later session.
  shared_.context.screen_viewer.input.end_session(viewer_.input_session);
  log_.line(
      fmt::format("controller: pump exited ({}); forwarded {} events", end.reason(), forwarded_));
  // The capture stops after the log line that reports the forwarded count.
  if (capture_handle_) platform::stop_capture(std::move(*capture_handle_));
  capture_handle_.reset();
  // The receiver ends on the shut-down socket.
  captured_.release();
  // The join relies on the receiver ending on the shut-down socket.
  if (receiver_.joinable()) receiver_.join();
}

// start can fail only before the add-ons and viewer session exist, so this path undoes just the
// capture, the socket, the channel and the receiver thread.
net::IoResult<void> LiveSession::run() {
  if (auto failed = start()) {
    SessionEnd end{*failed};
    if (capture_handle_) platform::stop_capture(std::move(*capture_handle_));
    capture_handle_.reset();
    (void)conn_.socket.shutdown(net::ShutdownHow::Both);
    captured_.release();
    if (receiver_.joinable()) receiver_.join();
    // end.error always holds a value here, since it was built from start's error.
    return std::unexpected(*end.error);
  }
  const SessionEnd end = loop();
  teardown(end);
  if (end.error) return std::unexpected(*end.error);
  return {};
}

}  // namespace

// 6000 ms gives "6s", 1500 ms gives "1500ms", and 0 ms gives "0s".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// Moves (3,1) then (2,-1) become one move (5,0); any other action in between stops the folding,
// and the first new action can fold into the last one already in out.
void append_actions(SessionActions& out, SessionActions more) {
  for (auto& act : more) {
    if (!out.empty()) {
      auto* prev = std::get_if<action::Send>(&out.back());
      auto* next = std::get_if<action::Send>(&act);
      auto* prev_move = prev ? std::get_if<net::MouseMove>(&prev->message) : nullptr;
      auto* next_move = next ? std::get_if<net::MouseMove>(&next->message) : nullptr;
      if (prev_move && next_move) {
        prev_move->dx += next_move->dx;
        prev_move->dy += next_move->dy;
        continue;
      }
    }
    out.push_back(std::move(act));
  }
}

// Checks run in order: token, connect, auth, probe; a missing token fails before any network use,
// and an auth failure is returned without its own log line.
net::IoResult<void> run_controller_session(const ControllerSessionArgs& args,
                                           EngineShared& shared) {
  const ControllerTimings& timings = shared.context.timings.controller;
  const SessionLog log(shared.config_dir, args.own_id);
  if (!args.token) {
    return net::io_fail(net::IoKind::InvalidInput,
                        "config has no 'pair_token' line; both ends must set the same pair_token");
  }

  log.line(fmt::format("controller: connecting to {}", args.address));
  auto conn = net::connect_peer(args.address, timings.connect_timeout, shared.context.timings.net);
  if (!conn) {
    log.line(fmt::format("controller: connect to {} failed: {}", args.address, conn.error().text));
    return std::unexpected(conn.error());
  }
  if (auto authed = net::auth_client(*conn, *args.token, shared.context.timings.net); !authed) {
    return authed;
  }
  log.line(fmt::format("controller: connected to {}, auth verdict: accepted", args.address));

  if (auto probed = injection_probe(*conn, timings.probe_timeout); !probed) {
    log.line(fmt::format("controller: peer injection probe failed: {}", probed.error().text));
    return probed;
  }
  log.line("controller: peer injection probe ok");
  // Set before the layout and capture checks, so a session that fails those still counts as having
  // reached the peer.
  args.reached->store(true);

  // The peer is remembered and shown as connected even when the layout or capture check below ends
  // the session.
  remember_reached_peer(args, shared);
  publish_connected(args, shared);

  // The layout must hold the target, since the live session sizes the viewer from the target's
  // entry.
  if (!args.layout.contains(args.target_id)) {
    return net::io_fail(net::IoKind::InvalidInput, "layout has no peer machine");
  }
  const auto& capture = shared.context.controller.capture;
  if (!capture) {
    return net::io_fail(net::IoKind::Other,
                        "capture start failed: no input capture on this machine");
  }
  LiveSession session(args, shared, *conn, *capture, log);
  return session.run();
}

}  // namespace qx::engine
