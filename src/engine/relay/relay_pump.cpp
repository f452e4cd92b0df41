#include "engine/relay/relay_pump.h"

#include <fmt/format.h>

#include <array>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include "core/engine_log.h"
#include "engine/relay/seen_prefixes.h"

namespace qx::engine {
namespace {

using Clock = std::chrono::steady_clock;
namespace ev = net::relay_event;

// What the relay's queue may hold before the pump takes more from the local side: about one
// record. The rest of what the session sends waits in the session's own socket, where its writer
// puts input and heartbeats ahead of file data; a deep queue here would hold a pointer move
// behind megabytes of file data on a slow relay.
constexpr std::size_t kRelayBacklog = net::kMaxRecordPlaintext;

// Waits until the relay's queue has room for the next record; false once stop is set or the
// connection is gone.
bool wait_for_relay_room(const net::RelayConn& relay, const std::atomic<bool>& stop,
                         const RelayEnv& env) {
  while (!net::relay_wait_for_room(relay, kRelayBacklog, env.timings.pump_poll)) {
    if (stop.load() || !relay.alive()) return false;
  }
  return !stop.load();
}

std::expected<net::NoncePrefix, std::string> peer_prefix_of(const core::Bytes& frame,
                                                            const RelayEnv& env) {
  auto prefix = net::check_handshake_frame(frame, env.config_dir);
  if (!prefix) return std::unexpected(net::relay_crypto_error_display(prefix.error()));
  return *prefix;
}

// Waits for the peer's handshake frame on the relay until deadline.
std::expected<net::NoncePrefix, std::string> await_peer_frame(const net::RelayConn& relay,
                                                              Clock::time_point deadline,
                                                              const RelayEnv& env) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return std::unexpected(std::string(kHandshakeTimedOutText));
    auto event = net::relay_next_event(relay, deadline - now);
    if (!event) continue;
    if (auto* data = std::get_if<ev::Data>(&*event)) return peer_prefix_of(data->bytes, env);
    if (std::holds_alternative<ev::PeerGone>(*event)) {
      return std::unexpected(std::string(kHandshakePeerGoneText));
    }
    if (std::holds_alternative<ev::Replaced>(*event)) {
      return std::unexpected(std::string(kHandshakeReplacedText));
    }
    if (auto* closed = std::get_if<ev::Closed>(&*event)) {
      return std::unexpected(fmt::format("中继连接断开：{}", closed->reason));
    }
  }
}

// Why the relay let go of a connection whose I/O has ended, when it said so before the end:
// a send can find the connection gone before that reason is taken from the events.
std::optional<std::string> parting_reason(const net::RelayConn& relay) {
  for (;;) {
    auto event = net::relay_next_event(relay, std::chrono::milliseconds(0));
    if (!event || std::holds_alternative<ev::Closed>(*event)) return std::nullopt;
    if (std::holds_alternative<ev::PeerGone>(*event)) return std::string(kHandshakePeerGoneText);
    if (std::holds_alternative<ev::Replaced>(*event)) return std::string(kHandshakeReplacedText);
  }
}

// Remembers the peer's prefix once its first record has opened; false when the stream must be
// dropped because the prefix was accepted for this pair before.
bool remember_opened_prefix(const net::RelayKey& key, const net::RelayOpener& opening,
                            const RelayEnv& env) {
  const auto check = check_and_remember_prefix(env.config_dir, key, *opening.peer_prefix());
  if (check == PrefixCheck::Replayed) {
    core::append_engine_log(env.config_dir, kReplayedPrefixText);
    return false;
  }
  if (check == PrefixCheck::NotStored) {
    core::append_engine_log(
        env.config_dir,
        "relay: could not save the seen nonce prefixes; a restart forgets this one");
  }
  return true;
}

}  // namespace

std::expected<net::RelayCrypto, std::string> relay_handshake(const net::RelayConn& relay,
                                                             const net::RelayKey& key,
                                                             std::vector<core::Bytes> collected,
                                                             const RelayEnv& env) {
  // Without fresh randomness a prefix could repeat under the same key and with it the nonces,
  // which would give the records away: no session then.
  const std::optional<net::NoncePrefix> own =
      env.services.nonce_prefix ? env.services.nonce_prefix() : std::nullopt;
  if (!own) return std::unexpected(std::string(kHandshakeNoRandomText));

  const auto frame = net::HandshakeFrame{*own}.encode();
  if (auto sent = net::relay_send(relay, core::Bytes(frame.begin(), frame.end())); !sent) {
    if (sent.error().kind == net::IoKind::BrokenPipe) {
      if (auto why = parting_reason(relay)) return std::unexpected(std::move(*why));
    }
    return std::unexpected(fmt::format("加密握手发送失败：{}", sent.error().text));
  }
  const auto deadline = Clock::now() + env.timings.handshake_limit;

  auto peer = collected.empty() ? await_peer_frame(relay, deadline, env)
                                : peer_prefix_of(collected.front(), env);
  if (!peer) return std::unexpected(std::move(peer.error()));
  if (prefix_seen(env.config_dir, key, *peer)) {
    return std::unexpected(std::string(kReplayedPrefixText));
  }
  return net::make_relay_crypto(key, *own, *peer);
}

std::optional<net::Socket> accept_loopback(net::TcpListener& listener,
                                           const std::atomic<bool>& stop,
                                           std::chrono::milliseconds accept_poll) {
  (void)listener.set_nonblocking(true);
  while (!stop.load()) {
    auto accepted = listener.accept();
    if (accepted) {
      net::Socket socket = std::move(accepted->socket);
      (void)socket.set_nonblocking(false);
      (void)socket.set_nodelay(true);
      (void)socket.set_receive_buffer(kPumpReceiveBuffer);
      return socket;
    }
    if (accepted.error().kind != net::IoKind::WouldBlock) return std::nullopt;
    std::this_thread::sleep_for(accept_poll);
  }
  return std::nullopt;
}

void relay_pump_outbound(net::Socket local, std::shared_ptr<net::RelayConn> relay,
                         net::RelaySealer sealing, const StopFlag& stop, const RelayEnv& env) {
  std::array<std::uint8_t, net::kMaxRecordPlaintext> buffer{};
  core::Bytes record;
  while (!stop->load()) {
    if (!wait_for_relay_room(*relay, *stop, env)) break;
    auto got = local.read(buffer);
    if (!got) {
      if (net::is_timeout(got.error())) continue;
      break;
    }
    if (*got == 0) break;
    sealing.seal_into(std::span(buffer.data(), *got), record);
    // A full queue only means the relay is slower than the local side: the same record is
    // offered again, since skipping it would break the counter sequence for good.
    bool delivered = false;
    for (;;) {
      auto sent = net::relay_send(*relay, record);
      if (sent) {
        delivered = true;
        break;
      }
      // A dead connection never takes the record: give up rather than wait for stop.
      if (sent.error().kind != net::IoKind::WouldBlock || stop->load() || !relay->alive()) break;
      std::this_thread::sleep_for(env.timings.queue_full_retry);
    }
    if (!delivered) break;
  }
  net::relay_close(*relay);
  local.close();
  sealing.wipe();
}

void relay_pump_inbound(net::Socket local, std::shared_ptr<net::RelayConn> relay,
                        net::RelayCrypto crypto, const net::RelayKey& key, const StopFlag& stop,
                        const RelayEnv& env) {
  (void)local.set_read_timeout(env.timings.pump_poll);
  auto second = local.try_clone();
  if (!second) {
    crypto.sealing.wipe();
    crypto.opening.wipe();
    return;
  }
  std::jthread outbound;
  try {
    outbound = std::jthread([second = std::move(*second), relay,
                             sealing = std::move(crypto.sealing), stop, &env]() mutable {
      relay_pump_outbound(std::move(second), std::move(relay), std::move(sealing), stop, env);
    });
  } catch (const std::system_error&) {
    crypto.opening.wipe();
    net::relay_close(*relay);
    return;
  }

  core::Bytes plain;
  bool remembered = false;
  while (!stop->load()) {
    auto event = net::relay_next_event(*relay, env.timings.pump_poll);
    if (!event) continue;
    if (auto* data = std::get_if<ev::Data>(&*event)) {
      if (auto opened = crypto.opening.open_into(data->bytes, plain); !opened) {
        core::append_engine_log(
            env.config_dir, fmt::format("relay bridge: decryption FAILED, dropping the stream: {}",
                                        net::relay_crypto_error_display(opened.error())));
        break;
      }
      if (!remembered) {
        if (!remember_opened_prefix(key, crypto.opening, env)) break;
        remembered = true;
      }
      if (!local.write_all(plain)) break;
      continue;
    }
    if (std::holds_alternative<ev::PeerGone>(*event) ||
        std::holds_alternative<ev::Replaced>(*event) ||
        std::holds_alternative<ev::Closed>(*event)) {
      break;
    }
  }
  // Shutting the local socket down wakes the outbound pump's read at once.
  (void)local.shutdown(net::ShutdownHow::Both);
  net::relay_close(*relay);
  if (outbound.joinable()) outbound.join();
  local.close();
  crypto.opening.wipe();
}

void relay_crypto_pump(net::TcpListener listener, std::shared_ptr<net::RelayConn> relay,
                       net::RelayCrypto crypto, net::RelayKey key, StopFlag stop, RelayEnv env) {
  std::optional<net::Socket> local;
  {
    net::TcpListener owned = std::move(listener);
    local = accept_loopback(owned, *stop, env.timings.accept_poll);
  }
  if (!local) {
    crypto.sealing.wipe();
    crypto.opening.wipe();
    return;
  }
  relay_pump_inbound(std::move(*local), std::move(relay), std::move(crypto), key, stop, env);
  key.fill(0);
}

}  // namespace qx::engine
