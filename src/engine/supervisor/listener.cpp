/*
 * Binds the engine's peer port and runs the accept loop, which hands each connection to its own
 * session thread. listener_loop binds with retries and records the bound port. It then sleeps
 * until a connection arrives or the stop source fires, sets no-delay on the socket, passes it
 * through the admission gate and spawns a thread running run_inbound_session. It returns an error
 * when binding fails or too many accepts fail in a row.
 */
#include "engine/supervisor/listener.h"

#include <fmt/format.h>

#include <thread>

#include "core/engine_log.h"
#include "engine/controlled/inbound_session.h"
#include "engine/supervisor/admission_gate.h"
#include "engine/supervisor/engine_context.h"
#include "net/conn.h"
#include "net/socket.h"

namespace qx::engine {
namespace {

net::IoResult<net::TcpListener> bind_listener(EngineShared& shared, const std::string& address) {
  const EngineTimings& t = shared.context.timings;
  const auto parsed = net::SocketAddress::parse(address);
  if (!parsed) return net::io_fail(net::IoKind::InvalidInput, "invalid bind address " + address);
  const auto deadline = std::chrono::steady_clock::now() + t.bind_retry_window;
  // Only an address in use is retried: a 3000 ms window with a 150 ms interval gives about 20
  // tries. Success, any other error, stop or the deadline returns the last result.
  for (;;) {
    auto bound = net::TcpListener::bind(*parsed);
    if (bound || bound.error().kind != net::IoKind::AddrInUse || shared.stop.load() ||
        std::chrono::steady_clock::now() >= deadline) {
      return bound;
    }
    std::this_thread::sleep_for(t.bind_retry_interval);
  }
}

void inbound_session_thread(InboundConnection connection) {
  run_inbound_session(connection);
}

}  // namespace

net::IoResult<void> listener_loop(const core::Settings& settings,
                                  const std::shared_ptr<EngineShared>& shared,
                                  const PeerPairedCallback& on_peer_paired, std::uint16_t port,
                                  ThreadSet& sessions) {
  const EngineTimings& t = shared->context.timings;
  const auto log = [&](std::string_view text) {
    core::append_engine_log(shared->config_dir, text);
  };

  auto listener = bind_listener(*shared, fmt::format("{}:{}", t.bind_ip, port));
  if (!listener) return std::unexpected(listener.error());
  const auto local = listener->local_address();
  // Needed for a configured port of 0, where only the socket knows the port; listen_port reads it.
  if (local) shared->bound_port.store(local->port);
  log(fmt::format("engine listening on {}",
                  local ? local->to_string() : fmt::format("{}:{}", t.bind_ip, port)));

  const std::string current = read_status(*shared).phase;
  // reset_status_if_idle alone would replace "connected", so that phase is excluded here as well.
  if (current != phase::kError && current != phase::kConnected && current != phase::kConnecting) {
    reset_status_if_idle(*shared);
  }

  const auto gate = AdmissionGate::create(t.max_unauthenticated);
  std::uint32_t failures = 0;
  while (!shared->stop.load()) {
    // Sleeps until a connection or the stop, whatever the network: the stop comes through an
    // event of the system, not through a connection to this port.
    auto ready = net::wait_readable(listener->native(), shared->stopping.get_token());
    if (shared->stop.load()) break;
    // A failed wait is handled like a failed accept, carrying the wait's error.
    auto accepted = ready ? listener->accept() : std::unexpected(ready.error());
    if (!accepted) {
      log(fmt::format("engine accept failed: {}", accepted.error().text));
      // Only failures in a row count. With limit 25 and a 200 ms pause, the loop gives up after
      // about 5 s of nothing but failures.
      if (++failures >= t.accept_failure_limit) return std::unexpected(accepted.error());
      std::this_thread::sleep_for(t.accept_failure_pause);
      continue;
    }
    failures = 0;
    const std::string peer = accepted->peer.to_string();
    if (auto nodelay = accepted->socket.set_nodelay(true); !nodelay) {
      log(fmt::format("inbound connection from {} dropped: {}", peer, nodelay.error().text));
      continue;
    }
    auto admission = gate->admit(accepted->socket, accepted->peer, shared->refusals);
    if (!admission) {
      log(fmt::format("inbound connection from {} dropped: no descriptor left to watch it", peer));
      continue;
    }
    // The connection is held through a shared_ptr, so the thread's callable holds only a copy of
    // the pointer and moves the connection out when it runs.
    auto record = std::make_shared<InboundConnection>(
        InboundConnection{shared, settings, net::conn_new(std::move(accepted->socket), t.net),
                          on_peer_paired, std::move(*admission)});
    sessions.reap();
    if (!sessions.spawn([record] { inbound_session_thread(std::move(*record)); })) {
      log(fmt::format("inbound connection from {} dropped: no thread could be started for it",
                      peer));
    }
  }
  return {};
}

}  // namespace qx::engine
