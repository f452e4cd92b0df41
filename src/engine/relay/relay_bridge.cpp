/*
 * Opens a bridge in a fixed order: sign-in, relay token, relay connection, meeting the peer,
 * deriving the key, binding a loopback listener, then a direct attempt. A direct connection closes
 * the relay and runs direct_pipe_inbound on a thread; otherwise the encrypted handshake runs and
 * relay_crypto_pump serves the listener. The returned bridge holds the stop flag and that thread,
 * and closing it stops and joins them. relay_bridge_opener wraps this for the controller.
 */
#include "engine/relay/relay_bridge.h"

#include <fmt/format.h>

#include <system_error>

#include "core/engine_log.h"
#include "core/sha256.h"
#include "engine/relay/direct_pipe.h"
#include "engine/relay/relay_authorize.h"
#include "engine/relay/relay_signal.h"
#include "engine/supervisor/engine_context.h"

namespace qx::engine {

LoopbackRelayBridge::LoopbackRelayBridge(std::string path, std::string label,
                                         net::SocketAddress local_address, StopFlag stop,
                                         std::jthread pump)
    : path_(std::move(path)),
      label_(std::move(label)),
      local_address_(local_address),
      stop_(std::move(stop)),
      pump_(std::move(pump)) {}

// The flag is set before join because the pump loops look at it only between polls; joining first
// would wait for the session to end by itself.
void LoopbackRelayBridge::close() {
  stop_->store(true);
  if (pump_.joinable()) pump_.join();
}

std::expected<std::unique_ptr<LoopbackRelayBridge>, std::string> open_relay_bridge(
    const RelayBridgeRequest& target, const RelayEnv& env) {
  if (auto signed_in = relay_login_check(target.config_dir); !signed_in) {
    return std::unexpected(std::move(signed_in.error()));
  }
  // A sign-in on disk without an account context plugged in fails with the same needs-login text.
  if (!env.services.account) return std::unexpected(std::string(kRelayNeedsLoginText));
  auto token = relay_authorize(*env.services.account, target.api_base, target.device_id);
  if (!token) return std::unexpected(std::move(token.error()));

  auto connected = net::relay_connect(relay_url(), *token, env.connect_options());
  if (!connected) {
    return std::unexpected(fmt::format("连不上跨网络中继：{}", connected.error().text));
  }
  auto relay = std::make_shared<net::RelayConn>(std::move(*connected));
  send_candidates(*relay);

  auto waited =
      wait_relay_signal(*relay, env.timings.bridge_peer_wait, target.stop, env.timings.pump_poll);
  if (!waited) return std::unexpected(std::move(waited.error()));
  // waited is an error or an optional: an empty optional means the wait ended without the peer.
  if (!*waited) return std::unexpected(std::string(kBridgePeerWaitText));
  SignalWait& met = **waited;
  if (auto dropped = dropped_while_waiting_text(met)) {
    core::append_engine_log(env.config_dir, *dropped);
  }

  // The key comes from the digest of the request's token, not from the relay token obtained above.
  const auto secret = core::sha256_digest(std::string_view(target.token));
  const net::RelayKey key = net::relay_e2e_key(secret);

  // A fresh flag shared by the bridge and its pump; target.stop only bounds the peer wait above.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Port 0 lets the system choose; the address read back gives the port the bridge reports.
  auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(0));
  if (!listener) return std::unexpected(fmt::format("本地桥启动失败：{}", listener.error().text));
  auto address = listener->local_address();
  if (!address) return std::unexpected(fmt::format("本地桥启动失败：{}", address.error().text));

  const auto endpoints = parse_candidates(met.signals);
  // Only the first parsed candidate is offered to the direct attempt; no candidates gives nullopt.
  const std::optional<std::string> first =
      endpoints.empty() ? std::nullopt : std::optional(endpoints.front());
  std::optional<std::string> own;
  const auto direct_address = direct_target(first, env.services.own_address, &own);
  // direct_target sets own when the candidate leads back to this machine, which is then only
  // logged.
  if (own) {
    core::append_engine_log(
        env.config_dir,
        fmt::format("relay bridge: direct attempt skipped: {} is an address of this machine",
                    *own));
  }
  auto direct =
      punch_attempt(direct_address, target.token, env.timings.punch_connect_timeout, env.net);

  // Starting a jthread can throw std::system_error; it is turned into the user text below.
  try {
    if (direct) {
      core::append_engine_log(env.config_dir, "relay bridge: punch succeeded, session goes direct");
      // The relay is closed and released before the direct pump starts, so the direct path holds
      // no relay connection.
      net::relay_close(*relay);
      relay.reset();
      std::jthread pump([listener = std::move(*listener), direct = std::move(*direct), stop,
                         timings = env.timings]() mutable {
        direct_pipe_inbound(std::move(listener), std::move(direct), std::move(stop), timings);
      });
      return std::make_unique<LoopbackRelayBridge>(std::string(kBridgePathDirect),
                                                   std::string(kBridgeLabelDirect), *address, stop,
                                                   std::move(pump));
    }
    // met.data carries messages collected during the wait, so a peer frame that already arrived is
    // used.
    auto crypto = relay_handshake(*relay, key, std::move(met.data), env);
    if (!crypto) return std::unexpected(std::move(crypto.error()));
    // relay, key and env are copied into the thread because the pump outlives this call.
    std::jthread pump([listener = std::move(*listener), relay, crypto = std::move(*crypto), key,
                       stop, env]() mutable {
      relay_crypto_pump(std::move(listener), std::move(relay), std::move(crypto), key,
                        std::move(stop), std::move(env));
    });
    return std::make_unique<LoopbackRelayBridge>(std::string(kBridgePathRelay),
                                                 std::string(kBridgeLabelRelay), *address, stop,
                                                 std::move(pump));
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("本地桥启动失败：{}", e.what()));
  }
}

std::function<net::IoResult<std::unique_ptr<RelayBridge>>(const RelayBridgeRequest&)>
relay_bridge_opener(const EngineContext& context) {
  // context is captured by reference and relay_env is built anew at each call; a failure becomes
  // IoKind::Other carrying the user text.
  return
      [&context](const RelayBridgeRequest& request) -> net::IoResult<std::unique_ptr<RelayBridge>> {
        auto bridge = open_relay_bridge(request, relay_env(context));
        if (!bridge) return net::io_fail(net::IoKind::Other, std::move(bridge.error()));
        return std::unique_ptr<RelayBridge>(std::move(*bridge));
      };
}

}  // namespace qx::engine
