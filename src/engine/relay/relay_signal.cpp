/*
 * Handles the meeting of two sides at the relay: it builds and sends a candidates signal, collects
 * signals and binary messages until the relay reports the peer paired, reads endpoints back out of
 * candidates signals, picks a direct target for one and tries a single direct connection to it.
 * wait_relay_signal fills a SignalWait through keeps, which caps what the wait holds. The result
 * of direct_target is the target that punch_attempt takes.
 */
#include "engine/relay/relay_signal.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "core/local_ip.h"
#include "net/auth.h"
#include "net/conn.h"

namespace qx::engine {
namespace {

using Clock = std::chrono::steady_clock;
namespace ev = net::relay_event;

// Whether one more item of `size` bytes fits what a wait keeps; counts it as dropped if not.
bool keeps(SignalWait& wait, std::size_t items_of_kind, std::size_t size) {
  // Items are counted per kind, so the 17th signal is dropped while binary messages still fit. The
  // byte test subtracts on the side that cannot underflow, as kept_bytes never exceeds
  // kWaitKeepBytes: with 256000 bytes kept, a 10240-byte item exceeds the 6144 left and is
  // dropped.
  if (items_of_kind >= kWaitKeepItems || size > kWaitKeepBytes - wait.kept_bytes) {
    ++wait.dropped;
    return false;
  }
  // Only kept items add to kept_bytes; dropped ones only raise dropped.
  wait.kept_bytes += size;
  return true;
}

}  // namespace

std::optional<std::string> dropped_while_waiting_text(const SignalWait& wait) {
  if (wait.dropped == 0) return std::nullopt;
  return fmt::format("relay: dropped {} messages that came before the peer was present",
                     wait.dropped);
}

CandidatesSignal CandidatesSignal::of(std::string_view observed_endpoint,
                                      const std::optional<std::string>& lan_ip) {
  CandidatesSignal signal;
  signal.endpoints.emplace_back(observed_endpoint);
  // The LAN candidate always carries kCandidatePeerPort, not the port the engine listens on.
  if (lan_ip) signal.endpoints.push_back(fmt::format("{}:{}", *lan_ip, kCandidatePeerPort));
  return signal;
}

nlohmann::json CandidatesSignal::to_json() const {
  // nlohmann's object keeps its keys in ascending byte order, as the relay's peers expect.
  return nlohmann::json{{"kind", "candidates"}, {"endpoints", endpoints}};
}

void send_candidates(const net::RelayConn& relay) {
  const auto signal = CandidatesSignal::of(relay.welcome().observed_endpoint, core::local_ip());
  (void)net::relay_send_signal(relay, signal.to_json());
}

std::expected<std::optional<SignalWait>, std::string> wait_relay_signal(
    const net::RelayConn& relay, std::chrono::milliseconds limit, const std::atomic<bool>* stop,
    std::chrono::milliseconds poll) {
  // One deadline for the whole wait; each poll below waits for the smaller of the time left and
  // poll.
  const auto deadline = Clock::now() + limit;
  SignalWait wait;
  for (;;) {
    const auto now = Clock::now();
    // A passed limit and a stop both give an empty result, discarding what was collected.
    if (now >= deadline || (stop && stop->load())) return std::optional<SignalWait>();
    auto event = net::relay_next_event(relay, std::min<Clock::duration>(deadline - now, poll));
    // No event within this slice: go round and check the deadline and the stop again.
    if (!event) continue;
    // Pairing returns everything kept so far, in arrival order.
    if (std::holds_alternative<ev::Paired>(*event)) return std::optional(std::move(wait));
    if (auto* signal = std::get_if<ev::Signal>(&*event)) {
      // A signal's size is the length of its serialized JSON text, which is what counts against
      // kWaitKeepBytes.
      const std::size_t size = signal->payload.dump().size();
      if (keeps(wait, wait.signals.size(), size)) {
        wait.signals.push_back(std::move(signal->payload));
      }
    } else if (auto* data = std::get_if<ev::Data>(&*event)) {
      if (keeps(wait, wait.data.size(), data->bytes.size())) {
        wait.data.push_back(std::move(data->bytes));
      }
    } else if (std::holds_alternative<ev::Replaced>(*event)) {
      // Replaced and Closed end the wait with a text; any other event kind is ignored.
      return std::unexpected(std::string(kRelayReplacedText));
    } else if (auto* closed = std::get_if<ev::Closed>(&*event)) {
      return std::unexpected(fmt::format("中继连接断开：{}", closed->reason));
    }
  }
}

std::vector<std::string> parse_candidates(const std::vector<nlohmann::json>& payloads) {
  std::vector<std::string> endpoints;
  for (const auto& payload : payloads) {
    if (!payload.is_object()) continue;
    const auto kind = payload.find("kind");
    const auto list = payload.find("endpoints");
    // A payload whose kind is not "candidates", or whose endpoints is not an array, contributes
    // nothing.
    if (kind == payload.end() || *kind != "candidates") continue;
    if (list == payload.end() || !list->is_array()) continue;
    for (const auto& element : *list) {
      if (element.is_string()) endpoints.push_back(element.get<std::string>());
    }
  }
  return endpoints;
}

std::optional<net::SocketAddress> endpoint_address(std::string_view endpoint) {
  // A literal address is used as it is; only otherwise is the text resolved as a name, taking the
  // first address.
  if (auto literal = net::SocketAddress::parse(endpoint)) return literal;
  auto resolved = net::resolve_address(endpoint);
  if (!resolved || resolved->empty()) return std::nullopt;
  return resolved->front();
}

std::optional<net::SocketAddress> direct_target(const std::optional<std::string>& endpoint,
                                                const OwnAddressCheck& own_address,
                                                std::optional<std::string>* skipped) {
  if (!endpoint) return std::nullopt;
  auto address = endpoint_address(*endpoint);
  if (!address) return std::nullopt;
  // With no check given, every resolved address is a target; skipped is filled only for an own
  // address.
  if (own_address && own_address(*address)) {
    if (skipped) *skipped = address->to_string();
    return std::nullopt;
  }
  return address;
}

std::optional<net::Socket> punch_attempt(const std::optional<net::SocketAddress>& target,
                                         std::string_view pair_token,
                                         std::chrono::milliseconds connect_timeout,
                                         const net::NetTimings& timings) {
  if (!target) return std::nullopt;
  {
    // The probe lives in its own scope, so it is closed before the session's connection is opened.
    auto probe = net::connect_peer(target->to_string(), connect_timeout, timings);
    if (!probe) return std::nullopt;
    // Only the paired peer's listener accepts the token; any other program there is refused.
    if (!net::auth_client(*probe, pair_token, timings)) return std::nullopt;
    (void)probe->socket.shutdown(net::ShutdownHow::Both);
  }
  // A fresh connection to the same address carries the session and runs its own Auth; a failed
  // connect gives none.
  auto socket = net::Socket::connect(*target, connect_timeout);
  if (!socket) return std::nullopt;
  return std::move(*socket);
}

}  // namespace qx::engine
