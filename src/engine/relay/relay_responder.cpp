/*
 * Keeps the controlled side of relay sessions running for the last grant in the list. run loops
 * over cycles and backs off between failed ones. Each cycle signs in, authorizes the grant's
 * device, derives the end-to-end key from the grant's digest, connects to the relay and offers its
 * candidates, then repeatedly waits for the peer and serves one session at a time. A session runs
 * the handshake on the frames collected while waiting, opens a local connection to the engine's
 * own listener and pumps between the two, while a watch thread turns the engine's stop flag into
 * the pump's stop flag. EngineShared carries the shared state: stop, grants, and relay_peer_device
 * while a session runs.
 */
#include "engine/relay/relay_responder.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "account/http_request.h"
#include "core/engine_log.h"
#include "core/hex.h"
#include "engine/relay/relay_authorize.h"
#include "engine/relay/relay_signal.h"
#include "engine/supervisor/engine_context.h"
#include "engine/supervisor/engine_shared.h"
#include "net/conn.h"

namespace qx::engine {
namespace {

// The secret of a grant: its digest must be exactly 64 hexadecimal characters.
std::optional<std::array<std::uint8_t, 32>> grant_secret(std::string_view digest) {
  // The length is checked first, so only a digest that decodes to exactly 32 bytes becomes a
  // secret; a non-hex character makes hex_decode fail and leaves the grant unusable.
  if (digest.size() != 64) return std::nullopt;
  const auto bytes = core::hex_decode(digest);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> secret{};
  std::ranges::copy(*bytes, secret.begin());
  return secret;
}

// The first endpoint of the first candidates signal that offers one.
std::optional<std::string> first_offered_endpoint(const std::vector<nlohmann::json>& signals) {
  for (const auto& payload : signals) {
    // parse_candidates gets this one payload alone, so endpoints holds only this signal's texts.
    const auto endpoints = parse_candidates({payload});
    const auto list = payload.is_object() ? payload.find("endpoints") : payload.end();
    // A signal is passed over unless the first element of its endpoints array is a text; that
    // element is then also the front of endpoints, since parse_candidates keeps the text elements
    // in order.
    if (endpoints.empty() || list == payload.end() || list->empty() || !list->front().is_string()) {
      continue;
    }
    return endpoints.front();
  }
  return std::nullopt;
}

// The own listener as seen from this machine.
std::string own_listener_address(const EngineShared& shared) {
  const std::string& ip = shared.context.timings.bind_ip;
  return fmt::format("{}:{}", ip == "0.0.0.0" ? "127.0.0.1" : ip, listen_port(shared));
}

class Responder {
 public:
  Responder(EngineShared& shared, const RelayEnv& env) : shared_(shared), env_(env) {}

  void run() {
    // With no grant there is no peer to wait for, and the thread ends at once.
    if (shared_.grants.empty()) return;
    // Counts every failed cycle since run began and is never reset, so after enough failures every
    // wait is the table's last entry.
    std::uint32_t failures = 0;
    for (;;) {
      const std::optional<std::string> failure = cycle();
      // A cycle returns nothing only when the engine is stopping, and a failure found after the
      // stop is not logged.
      if (!failure || stopping()) return;
      log(fmt::format("relay responder: {}", *failure));
      ++failures;
      if (!back_off(failures)) return;
    }
  }

 private:
  bool stopping() const { return shared_.stop.load(); }
  void log(std::string_view text) const { core::append_engine_log(env_.config_dir, text); }

  // Sleeps the table's wait for this many failures in a row; false when stopped meanwhile.
  bool back_off(std::uint32_t failures) const {
    const auto& table = env_.timings.responder_backoff;
    // The index is capped at the last entry: with a four-entry table, the first failure waits
    // table[1], and the third and every later one waits table[3].
    const auto wait = table[std::min<std::size_t>(failures, table.size() - 1)];
    const auto until = std::chrono::steady_clock::now() + wait;
    // Sleeping in backoff_slice steps rather than for the whole wait lets a stop end the back-off
    // within one slice.
    while (std::chrono::steady_clock::now() < until) {
      if (stopping()) return false;
      std::this_thread::sleep_for(env_.timings.backoff_slice);
    }
    return !stopping();
  }

  // One connection to the relay and every session served on it; none when the engine stops.
  std::optional<std::string> cycle() {
    // A copy, so changes to the grant list do not affect this cycle.
    const Grant grant = shared_.grants.back();
    // Each step up to the relay connect returns its text as the cycle's failure, which run logs
    // before backing off.
    if (auto signed_in = relay_login_check(env_.config_dir); !signed_in) return signed_in.error();
    if (!env_.services.account) return std::string(kRelayNeedsLoginText);
    auto token = relay_authorize(*env_.services.account, account::auth_api_base(), grant.device_id);
    if (!token) return token.error();
    const auto secret = grant_secret(grant.digest);
    if (!secret) return std::string(kGrantDigestFormatText);
    // One key serves the handshake of every session on this connection.
    const net::RelayKey key = net::relay_e2e_key(*secret);

    auto connected = net::relay_connect(relay_url(), *token, env_.connect_options());
    if (!connected) return fmt::format("连不上跨网络中继：{}", connected.error().text);
    auto relay = std::make_shared<net::RelayConn>(std::move(*connected));
    log(fmt::format("relay responder: connected, waiting for {}", grant.name));
    // Candidates are offered once per connection, before the first wait; whether the send
    // succeeded is not looked at.
    send_candidates(*relay);

    for (;;) {
      auto met = wait_for_peer(*relay);
      if (!met) return met.error();
      // An empty result means the engine is stopping: the relay connection is closed and the cycle
      // ends without a failure.
      if (!*met) {
        net::relay_close(*relay);
        return std::nullopt;
      }
      // For the log only; the session goes through the relay whatever the probe finds.
      inform_punch((*met)->signals);

      // Holds the peer's device for the length of the session and clears it afterwards, whether or
      // not the session ended in a failure.
      shared_.relay_peer_device.set(grant.device_id);
      const std::optional<std::string> ended = serve(relay, key, std::move((*met)->data));
      shared_.relay_peer_device.set(std::nullopt);
      if (ended) log(fmt::format("relay responder session ended: {}", *ended));

      // A dead relay connection ends the cycle as a failure, so run reconnects after its back-off;
      // a live one goes back to waiting for the peer.
      if (!relay->alive()) return std::string(kRelayConnectionLostText);
      if (stopping()) return std::nullopt;
    }
  }

  // Waits in windows until the peer is present; none inside the result when the engine stops.
  std::expected<std::optional<SignalWait>, std::string> wait_for_peer(const net::RelayConn& relay) {
    for (;;) {
      // An empty result inside a success, which cycle takes as the stop.
      if (stopping()) return std::optional<SignalWait>();
      auto waited = wait_relay_signal(relay, env_.timings.responder_peer_window, &shared_.stop,
                                      env_.timings.pump_poll);
      // Only a wait that met the peer reports dropped messages; a wait whose window passed
      // discards them without a log line.
      if (waited && *waited) {
        if (auto dropped = dropped_while_waiting_text(**waited)) log(*dropped);
      }
      // An error or a met peer ends the loop; a window that passed with nobody present starts a
      // new one.
      if (!waited || *waited) return waited;
    }
  }

  // Only for the log: this side always goes through the relay.
  void inform_punch(const std::vector<nlohmann::json>& signals) const {
    const auto endpoint = first_offered_endpoint(signals);
    if (!endpoint) return;
    std::optional<std::string> own;
    // direct_target resolves the endpoint and puts the address into own when it belongs to this
    // machine.
    const auto target = direct_target(endpoint, env_.services.own_address, &own);
    if (own) {
      log(fmt::format("relay responder: punch attempt to {} skipped: an address of this machine",
                      *endpoint));
      return;
    }
    if (!target) {
      log(fmt::format("relay responder: punch attempt to {} did not connect", *endpoint));
      return;
    }
    auto probe =
        net::connect_peer(target->to_string(), env_.timings.punch_connect_timeout, env_.net);
    // The probe is shut down at once, since it only tells whether the address was reachable.
    if (probe) (void)probe->socket.shutdown(net::ShutdownHow::Both);
    log(fmt::format("relay responder: punch attempt to {} {}", *endpoint,
                    probe ? "connected (informational only)" : "did not connect"));
  }

  // The handshake and one session into the own listener; the text of a handshake or local
  // connect failure.
  std::optional<std::string> serve(const std::shared_ptr<net::RelayConn>& relay,
                                   const net::RelayKey& key, std::vector<core::Bytes> collected) {
    // The frames collected while waiting go to the handshake, because the peer's first handshake
    // frame can arrive before the relay reports it present.
    auto crypto = relay_handshake(*relay, key, std::move(collected), env_);
    if (!crypto) return crypto.error();
    // The session enters the engine through its own listener like any LAN session, so the local
    // side is a plain TCP connect to that address.
    auto local = net::connect_peer(own_listener_address(shared_),
                                   env_.timings.punch_connect_timeout, env_.net);
    if (!local) return fmt::format("桥接不到本机引擎：{}", local.error().text);
    (void)local->socket.set_nodelay(true);
    (void)local->socket.set_receive_buffer(kPumpReceiveBuffer);

    // Captured by value so that the watch holds its own reference; session_over is declared before
    // watch, so it is destroyed only after the thread has been joined.
    auto pump_stop = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> session_over{false};
    std::jthread watch;
    // Creating a thread can throw system_error, and then no session is served.
    try {
      watch = std::jthread([this, pump_stop, &session_over] {
        responder_stop_watch(shared_, pump_stop, session_over, env_.timings.stop_watch_poll);
      });
    } catch (const std::system_error&) {
      // Without the watch the pumps would not see the engine stop: serve nothing.
      return fmt::format("桥接不到本机引擎：{}", "no thread for the stop watch");
    }
    // Blocks this thread until the pump finishes, either on its own or because the watch set
    // pump_stop.
    relay_pump_inbound(std::move(local->socket), relay, std::move(*crypto), key, pump_stop, env_);
    // Lets the watch return, so the jthread's join at the end of this scope does not wait until
    // the engine stops.
    session_over.store(true);
    return std::nullopt;
  }

  EngineShared& shared_;
  const RelayEnv& env_;
};

}  // namespace

void responder_stop_watch(const EngineShared& shared, const StopFlag& pump_stop,
                          const std::atomic<bool>& session_over, std::chrono::milliseconds poll) {
  // Exits through session_over when the session ends first, leaving pump_stop unset.
  while (!shared.stop.load()) {
    if (session_over.load()) return;
    std::this_thread::sleep_for(poll);
  }
  // Reached only once the engine's stop flag has been seen set.
  pump_stop->store(true);
}

void run_relay_responder(EngineShared& shared, const RelayEnv& env) {
  Responder(shared, env).run();
}

void relay_responder_worker(std::shared_ptr<EngineShared> shared) {
  // Built once and kept on this frame for the whole run, because Responder holds a reference to
  // it.
  const RelayEnv env = relay_env(shared->context);
  run_relay_responder(*shared, env);
}

}  // namespace qx::engine
