#include "engine/controlled/inbound_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <type_traits>
#include <variant>

#include "core/engine_log.h"
#include "engine/controlled/inbound_auth.h"
#include "engine/session/message_log_text.h"
#include "engine/session/shared_socket.h"
#include "engine/supervisor/engine_context.h"
#include "engine/supervisor/thread_set.h"
#include "net/auth.h"

namespace qx::engine {
namespace {

constexpr std::string_view kProbeFailedDetail =
    "对方已连入，但本机无法注入键鼠（系统权限未授予），会话已结束。处理：在 系统设置 → "
    "隐私与安全性 → "
    "辅助功能 里允许 Quorvex，然后让对方重新连接。";

// "45s", or milliseconds for the short limits of tests.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

bool is_transfer_message(const net::Message& m) {
  return std::holds_alternative<net::FileBatch>(m) || std::holds_alternative<net::FileStart>(m) ||
         std::holds_alternative<net::FileChunk>(m) || std::holds_alternative<net::FileEnd>(m) ||
         std::holds_alternative<net::ImageStart>(m) || std::holds_alternative<net::ImageChunk>(m) ||
         std::holds_alternative<net::ImageEnd>(m);
}

// Refuses a connection: the reason goes to the peer, then the connection is shut both ways.
void refuse(net::Conn& conn, net::AuthRejectReason reason) {
  (void)net::send_auth_reject(conn, reason);
  (void)conn.socket.shutdown(net::ShutdownHow::Both);
}

using Clock = std::chrono::steady_clock;

// One accepted controlling machine, from the accept to the end steps.
class ControlledSession {
 public:
  ControlledSession(InboundConnection& connection, std::uint64_t own_gen, std::string peer_key,
                    std::promise<void> released)
      : c_(connection),
        shared_(*connection.shared),
        ctx_(shared_.context),
        own_gen_(own_gen),
        peer_key_(std::move(peer_key)),
        released_(std::move(released)),
        log_(shared_.config_dir, ctx_.timings.session_log, own_gen),
        injector_(make_injector_state(*ctx_.input_sink, ctx_.inbound.set_clipboard_text)) {}

  void run() {
    if (start()) loop();
    end();
  }

 private:
  void log(std::string_view text) const { core::append_engine_log(shared_.config_dir, text); }

  bool stop_requested() const { return shared_.stop.load(); }

  bool start() {
    auto writer = c_.conn.socket.try_clone();
    if (!writer) {
      log("session split failed; closing");
      return false;
    }
    socket_ = std::make_shared<SharedSocket>(net::Conn(std::move(*writer)),
                                             ctx_.timings.net.send_timeout);

    const core::ClipboardSettings& clip = c_.settings.clipboard;
    if (clip.sync_text || clip.sync_files || clip.sync_image) {
      if (const auto& watcher = ctx_.inbound.clipboard_watcher) {
        helpers_.spawn([watcher, socket = socket_, stop = watcher_stop_, clip, peer = peer_key_] {
          watcher(socket, stop, clip, peer);
        });
      }
    }
    if (c_.conn.socket.set_read_timeout(ctx_.timings.session_read_timeout)) {
      read_wait_ = ctx_.timings.session_read_timeout;
    }
    if (ctx_.inbound.transfer_receiver) transfer_ = ctx_.inbound.transfer_receiver();
    if (stop_requested()) {
      log("session ending: engine stop requested");
      return false;
    }
    return true;
  }

  // A newer session of the same controller cuts this one's connection: whatever this one
  // still reads is not injected.
  bool superseded() const {
    if (shared_.session_gen.load() == own_gen_) return false;
    log(fmt::format("session gen {} superseded by a newer connection: closing", own_gen_));
    return true;
  }

  void loop() {
    auto last_frame = Clock::now();
    for (;;) {
      log_.roll();
      if (superseded()) return;
      set_read_wait(last_frame);
      auto received = net::recv_frames(c_.conn);
      if (superseded()) return;
      if (!received) {
        if (net::is_timeout(received.error())) {
          if (stop_requested()) return;
          const auto silent = Clock::now() - last_frame;
          if (silent >= idle_limit()) {
            log(fmt::format("session idle for {} with no heartbeat: peer presumed dead, closing",
                            duration_text(idle_limit())));
            return;
          }
          if (silent >= ctx_.timings.controller.heartbeat_loss) let_go_of_silent_controller();
          continue;
        }
        log(fmt::format("session ended on transport error: {}", received.error().text));
        return;
      }
      if (!*received) return;  // the peer closed
      last_frame = Clock::now();
      if (!handle(std::move(**received))) return;
      if (stop_requested()) {
        log("session ending: engine stop requested");
        return;
      }
    }
  }

  std::chrono::milliseconds idle_limit() const {
    return ctx_.timings.session_read_timeout * ctx_.timings.idle_read_timeouts;
  }

  // A read waits no longer than the socket's read limit, and ends when something falls due:
  // letting go of held input or giving the session up.
  void set_read_wait(Clock::time_point last_frame) {
    auto due = last_frame + idle_limit();
    if (holds_input(injector_))
      due = std::min(due, last_frame + ctx_.timings.controller.heartbeat_loss);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    const auto wait =
        std::clamp(left, std::chrono::milliseconds(1), ctx_.timings.session_read_timeout);
    if (wait == read_wait_) return;
    if (c_.conn.socket.set_read_timeout(wait)) read_wait_ = wait;
  }

  // The controlling side gives a session up once it has gone this long without an answer; a
  // controller whose machine left the network cannot let go of what it holds, and anyone at
  // this machine would meanwhile type capitals and drag. The session itself waits on.
  void let_go_of_silent_controller() {
    if (!holds_input(injector_)) return;
    (void)release_held_keys(injector_);
    log(fmt::format("no frame from the controller for {}: released the keys and buttons it held",
                    duration_text(ctx_.timings.controller.heartbeat_loss)));
  }

  // False when the message ends the session.
  bool handle(net::Message message) {
    if (std::holds_alternative<net::Ping>(message)) {
      send_locked(*socket_, net::Pong{});
    } else if (std::holds_alternative<net::Probe>(message)) {
      return probe();
    } else if (const auto* ctl = std::get_if<net::ScreenCtl>(&message)) {
      screen_control(ctl->action);
    } else if (is_transfer_message(message)) {
      if (transfer_) {
        transfer_->handle(std::move(message));
      } else {
        log_.write(session_lines::kIgnoredFrames, net::message_name(message),
                   fmt::format("{} ignored: this machine does not receive files or images",
                               net::message_name(message)));
      }
    } else {
      (void)inject_counted(injector_, message, log_);
      set_status_events(shared_, ++events_);
    }
    return true;
  }

  bool probe() {
    if (inject_counted(injector_, net::MouseMove{0, 0}, log_)) {
      send_locked(*socket_, net::ProbeAck{});
      return true;
    }
    log("injection probe FAILED: the OS injector refused a zero-delta move; ending the session "
        "instead of leaving a phantom connection");
    probe_failed_ = true;
    return false;
  }

  // At most one screen stream runs per session: a stream told to stop is joined before a new
  // one starts.
  void screen_control(std::uint8_t action) {
    if (action == 1) {
      if (screen_stop_ && !screen_thread_.finished()) return;
      const auto& stream = ctx_.inbound.screen_stream;
      if (!stream) {
        log_.write(session_lines::kIgnoredFrames, "ScreenCtl",
                   "ScreenCtl ignored: this machine does not stream its screen");
        return;
      }
      screen_thread_.join();
      screen_stop_ = make_stop_flag();
      // A controller switching the stream on and off must not fill the log with its starts,
      // nor hide a capture that fails behind them. The stream's own texts tell its causes.
      const auto stream_log = [this](std::string_view text) {
        log_.write(session_lines::kScreenStream, text, text);
      };
      try {
        screen_thread_ = OwnedThread([stream, socket = socket_, stop = screen_stop_, stream_log] {
          stream(socket, stop, stream_log);
        });
      } catch (const std::system_error& e) {
        log_.write(session_lines::kScreenStream, "could not start",
                   fmt::format("screen stream could not start: {}", e.what()));
        screen_stop_.reset();
      }
    } else if (action == 0) {
      stop_screen();
    }
  }

  void stop_screen() {
    if (screen_stop_) screen_stop_->store(true);
    screen_stop_.reset();
  }

  void end() {
    stop_screen();
    (void)c_.conn.socket.set_read_timeout(std::nullopt);
    transfer_.reset();
    watcher_stop_->store(true);
    (void)release_held_keys(injector_);
    released_.set_value();
    screen_thread_.join();
    helpers_.join_all();
    socket_.reset();
    log_.close();
    log("session ended");

    shared_.session_slot.with([&](SessionSlot& slot) {
      if (slot.peer && slot.gen == own_gen_) slot.peer.reset();
    });
    // A superseded session leaves the status to its successor, and a stopped engine keeps
    // showing "stopped".
    if (shared_.session_gen.load() != own_gen_ || stop_requested()) return;
    // A controller accepted from here on publishes its own status, which must stand: the
    // generation is tested again together with the change.
    if (probe_failed_) {
      EngineStatus status = new_status(phase::kError);
      status.detail = kProbeFailedDetail;
      status.perm_hint = "accessibility";
      publish_status_if(shared_, status, [&](const EngineStatus&) {
        return shared_.session_gen.load() == own_gen_;
      });
    } else {
      reset_status_after_session(shared_, own_gen_);
    }
  }

  InboundConnection& c_;
  EngineShared& shared_;
  EngineContext& ctx_;
  const std::uint64_t own_gen_;
  const std::string peer_key_;
  std::promise<void> released_;  // kept once the held keys and buttons are let go
  // Lines that the controller's frames cause, in proportion. Declared before the threads
  // that write to it, which end before it goes.
  SessionLog log_;

  InjectorState injector_;
  SharedSocketPtr socket_;
  StopFlag watcher_stop_ = make_stop_flag();
  StopFlag screen_stop_;  // present while a screen stream runs
  OwnedThread screen_thread_;
  ThreadSet helpers_;
  std::unique_ptr<TransferReceiver> transfer_;
  std::uint64_t events_ = 0;
  bool probe_failed_ = false;
  std::chrono::milliseconds read_wait_{0};  // the reading socket's read time-out
};

// The control a session took: its generation, and the holder it took over from (an earlier
// session of the same controlling machine), if any.
struct TakenSlot {
  std::uint64_t gen = 0;
  std::optional<SessionSlot> earlier;
};

// Takes exclusive control for the peer, or gives none when another controller holds it. The
// test of the slot, the new generation and the change of the slot happen under its lock, so
// two connections can never both hold it.
std::optional<TakenSlot> take_session_slot(EngineShared& shared, const PeerIdentity& peer,
                                           std::uint64_t socket_id,
                                           std::shared_future<void> released) {
  return shared.session_slot.with([&](SessionSlot& slot) -> std::optional<TakenSlot> {
    const bool held = slot.peer && slot.gen == shared.session_gen.load();
    if (held && *slot.peer != peer.session_key) return std::nullopt;
    TakenSlot taken{shared.session_gen.fetch_add(1) + 1, std::nullopt};
    if (held) taken.earlier = std::move(slot);
    slot = SessionSlot{peer.session_key, taken.gen, socket_id, std::move(released)};
    return taken;
  });
}

// The earlier session ends at once, its connection cut as stopping the engine cuts it, and
// the new one injects nothing before the keys and buttons the earlier one held are let go:
// a held Ctrl would turn the new controller's keys into shortcuts.
void take_over_from(EngineShared& shared, const SessionSlot& earlier) {
  shared.live_sockets.shut_down(earlier.socket_id);
  if (!earlier.released.valid()) return;
  const auto limit = shared.context.timings.session_read_timeout;
  if (earlier.released.wait_for(limit) != std::future_status::ready) {
    core::append_engine_log(
        shared.config_dir,
        fmt::format("session gen {} did not let go of its input within {}; going on", earlier.gen,
                    duration_text(limit)));
  }
}

// The system keeps injected input after the program that injected it is gone: what this
// program held for a controller before it was killed, or what another program left, is let
// go of before a new controller's input comes in.
void release_injected_holds(EngineShared& shared) {
  const platform::ReleasedHolds released = shared.context.input_sink->release_injected_holds();
  if (released == platform::ReleasedHolds{}) return;
  core::append_engine_log(
      shared.config_dir,
      fmt::format("released {} keys and {} buttons that earlier injection left held down",
                  released.keys, released.buttons));
}

std::string session_path(const EngineShared& shared, const PeerIdentity& peer) {
  const auto relayed = shared.relay_peer_device.get();
  if (relayed && peer.peer_id == "acct-" + *relayed) return "relay";
  return "lan";
}

}  // namespace

std::string peer_address_text(const net::Socket& socket) {
  auto address = socket.peer_address();
  return address ? address->to_string() : "<unknown>";
}

bool inject_counted(InjectorState& state, const net::Message& message, SessionLog& log) {
  auto result = apply_input(state, message);
  if (!result) {
    const platform::PlatformError& error = result.error();
    // The frame's type and the error tell one fault from another; the numbers of the input
    // (or of records sent) would make each repeat a cause of its own.
    log.write(session_lines::kFailedInjections,
              fmt::format("{} {} {}", net::message_name(message), static_cast<int>(error.kind),
                          error.what),
              fmt::format("inject failed ({}): {}", message_log_text(message), error.display()));
    return false;
  }
  record_held(state, message);
  return true;
}

void run_inbound_session(InboundConnection& connection) {
  EngineShared& shared = *connection.shared;
  const EngineContext& ctx = shared.context;
  net::Conn& conn = connection.conn;
  const auto log = [&](std::string_view text) { core::append_engine_log(shared.config_dir, text); };
  const std::string peer_address = peer_address_text(conn.socket);
  // Refusals of connections that never authenticated are logged in proportion per address.
  const auto refusal = [&](std::string_view kind, std::string_view text) {
    const auto peer = conn.socket.peer_address();
    shared.refusals.write(peer ? peer->ip_text() : std::string("<unknown>"), kind, text);
  };
  // Declared after the connection's owner, so it is gone before the socket closes.
  const LiveSockets::Registration live(shared.live_sockets, conn.socket);

  // One limit for the whole first frame: a peer sending a byte now and then must not hold
  // its place among the unauthenticated connections for ever.
  auto first = net::conn_recv_until(
      conn, std::chrono::steady_clock::now() + ctx.timings.first_frame_timeout);
  if (!first) {
    refusal("no first frame",
            fmt::format("inbound connection from {} dropped before its first frame: {}",
                        peer_address, first.error().text));
    return;
  }
  if (!*first) return;  // closed before a word: also the wake-up connection of engine_stop

  if (auto* request = std::get_if<net::PairRequest>(&**first)) {
    connection.admission.release();
    if (const auto& responder = ctx.inbound.pair_request) {
      responder(connection, peer_address, std::move(*request));
    } else {
      refusal("pairing request",
              fmt::format("inbound connection from {}: pairing request ignored, this machine "
                          "does not take pairing requests",
                          peer_address));
    }
    return;
  }
  const auto* auth = std::get_if<net::Auth>(&**first);
  if (!auth) {
    refusal("not Auth", fmt::format("inbound connection from {} refused: first frame is not "
                                    "Auth/PairRequest",
                                    peer_address));
    refuse(conn, net::AuthRejectReason::FirstFrameNotAuth);
    return;
  }

  const auto peer = match_auth_digest(auth->digest, connection.settings, shared);
  if (!peer) {
    refusal("wrong Auth",
            fmt::format("session REJECTED from {}: auth digest matches no paired token (the two "
                        "ends' pairing records have diverged — re-pair to repair)",
                        peer_address));
    refuse(conn, net::AuthRejectReason::TokenMismatch);
    return;
  }
  connection.admission.release();

  std::promise<void> released;
  const auto taken = take_session_slot(shared, *peer, live.id(), released.get_future().share());
  if (!taken) {
    log(
        fmt::format("session REFUSED from {} ({}): this machine is already controlled by another "
                    "machine (exclusive control)",
                    peer_address, peer->label));
    refuse(conn, net::AuthRejectReason::AlreadyControlled);
    return;
  }
  const std::uint64_t own_gen = taken->gen;
  if (taken->earlier) take_over_from(shared, *taken->earlier);
  release_injected_holds(shared);
  if (!net::conn_send(conn, net::AuthOk{})) {
    shared.session_slot.with([&](SessionSlot& slot) {
      if (slot.gen == own_gen) slot.peer.reset();
    });
    return;
  }
  log(fmt::format("session accepted: {} ({}) authenticated (gen {})", peer->label, peer_address,
                  own_gen));

  // A stopped engine keeps showing "stopped"; the session then ends at its start.
  if (!shared.stop.load()) {
    EngineStatus status = new_status(phase::kConnected);
    status.peer_id = peer->peer_id;
    status.peer_name = peer->label;
    status.controller = peer->label;
    status.path = session_path(shared, *peer);
    publish_status(shared, status);
  }

  ControlledSession(connection, own_gen, peer->session_key, std::move(released)).run();
}

}  // namespace qx::engine
