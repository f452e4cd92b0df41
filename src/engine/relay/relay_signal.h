#pragma once

// Meeting the peer at the relay: each side tells the other the addresses at which it might be
// reached, waits until the relay reports the peer present, and the controlling side tries one
// direct TCP connection to the first address the peer offered.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "net/relay_client.h"
#include "net/socket.h"
#include "net/timings.h"

namespace qx::engine {

// The peer protocol port offered as the LAN candidate, whatever port the engine listens on.
inline constexpr std::uint16_t kCandidatePeerPort = 24801;

// The payload of the signal in which a side offers its addresses: the address at which the
// relay sees it, then its LAN address with the peer port when it has one.
struct CandidatesSignal {
  std::vector<std::string> endpoints;

  static CandidatesSignal of(std::string_view observed_endpoint,
                             const std::optional<std::string>& lan_ip);
  // {"endpoints":[...],"kind":"candidates"}
  nlohmann::json to_json() const;
};

// Queues this side's candidates signal for the peer; a full queue or a gone connection is
// ignored (the wait that follows notices a dead connection).
void send_candidates(const net::RelayConn& relay);

// What arrived while waiting for the peer, in arrival order. Only the first handshake frame
// and the first candidates are ever used, so a sender flooding the wait is cut off: at most
// kWaitKeepItems of each kind and kWaitKeepBytes in all are kept, and the rest only counted.
struct SignalWait {
  std::vector<nlohmann::json> signals;
  std::vector<core::Bytes> data;
  std::size_t dropped = 0;
  std::size_t kept_bytes = 0;
  friend bool operator==(const SignalWait&, const SignalWait&) = default;
};

inline constexpr std::size_t kWaitKeepItems = 16;
inline constexpr std::size_t kWaitKeepBytes = 256 * 1024;

// The log line for a wait that dropped messages; none when it dropped nothing.
std::optional<std::string> dropped_while_waiting_text(const SignalWait& wait);

inline constexpr std::string_view kRelayReplacedText =
    "本机在别处打开了新的连接，这个连接被顶替了。";

// Waits up to limit for the relay to report the peer present: the signals and binary messages
// received until then, none when the limit passed (what arrived is dropped), or a user text
// when the connection was replaced or closed. A stop flag, when given, is looked at every poll
// and ends the wait as if the limit had passed.
std::expected<std::optional<SignalWait>, std::string> wait_relay_signal(
    const net::RelayConn& relay, std::chrono::milliseconds limit,
    const std::atomic<bool>* stop = nullptr,
    std::chrono::milliseconds poll = std::chrono::milliseconds(500));

// The endpoint texts of every candidates signal among payloads, in order; other payloads and
// elements that are not texts are skipped.
std::vector<std::string> parse_candidates(const std::vector<nlohmann::json>& payloads);

// The address an offered endpoint leads to: a literal socket address, else the first address
// the name resolves to; none when it resolves to nothing.
std::optional<net::SocketAddress> endpoint_address(std::string_view endpoint);

// Whether connecting to an address reaches this machine itself (net::is_own_address unless a
// test plays both machines on one loopback interface).
using OwnAddressCheck = std::function<bool(const net::SocketAddress&)>;

// Where the direct attempt may go for the first offered endpoint: its address, unless it is
// one of this machine's own (the relay names the endpoint, and the session would then meet the
// own listener; the attempt's Auth would also go there in clear). The skipped address comes
// back in `skipped` for the log.
std::optional<net::SocketAddress> direct_target(const std::optional<std::string>& endpoint,
                                                const OwnAddressCheck& own_address,
                                                std::optional<std::string>* skipped = nullptr);

// One direct connection to the peer at target: a first connection proves with the pair token
// that the listener there is the paired peer's, then a fresh connection to the same address is
// opened for the session, which runs its own Auth. None on any failure: the caller goes through
// the relay.
std::optional<net::Socket> punch_attempt(const std::optional<net::SocketAddress>& target,
                                         std::string_view pair_token,
                                         std::chrono::milliseconds connect_timeout,
                                         const net::NetTimings& timings = {});

}  // namespace qx::engine
