#pragma once

// Pairing two machines of one network by request: the user of one machine asks, the user of
// the other accepts, and both end up with the same pair token from the pairing hello that
// follows on the same connection. The requester runs on a blocking worker of the shell; the
// responder runs inside the controlled session of the connection that carried the request.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/local_machine.h"
#include "engine/pairing/consent_peer.h"
#include "engine/pairing/pair_turns.h"
#include "engine/supervisor/engine_timings.h"
#include "net/io_error.h"
#include "net/message.h"
#include "net/pair_hello.h"

namespace qx::engine {

struct EngineShared;
struct InboundConnection;

// The requester's result of a pairing that the peer accepted.
struct LanPairingOutcome {
  std::string token;  // the pair token from the hello
  std::string addr;   // "ip:port" that was connected to
  std::string name;   // the peer's machine name, or the IP text when it sent none
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;  // width, height
  std::uint8_t os = 0;  // PairInfo os byte as received: 1 windows, 2 macos, 3 linux, 0 unknown

  friend bool operator==(const LanPairingOutcome&, const LanPairingOutcome&) = default;
};

// The PairDecision verdicts.
enum class PairVerdict : std::uint8_t { Accepted = 0, Declined = 1, NoAnswer = 2, Busy = 3 };

// How long a request waits for the local user: the timings' fixed wait when set, else
// QUORVEX_PAIR_REQ_WAIT_MS, else 60 s.
std::chrono::milliseconds pair_wait_ms(const EngineTimings& timings);
// The rule for one value of QUORVEX_PAIR_REQ_WAIT_MS (none when unset): a decimal count of
// milliseconds with an optional leading '+' that fits 64 bits, else 60 s.
std::chrono::milliseconds pair_wait_from(std::optional<std::string_view> variable);

// Whether text is a dotted IPv4 address: four decimal parts 0 to 255, none with a leading zero.
bool is_dotted_ipv4(std::string_view text);

// The requester's PairInfo values from this computer's own description.
net::HelloInfo own_pair_info(const core::LocalMachine& local);

// Asks the machine at ip:port to pair, waits for its user's answer and runs the hello.
// Blocks for the connect time-out plus the answer wait plus its margin plus the hello; touches
// no engine state. Every failure is the user's text (connect, wait and hello failures are also
// logged in config_folder's engine log with the technical error). A stop request (the program
// is quitting) ends the wait for the answer and the hello at once.
std::expected<LanPairingOutcome, std::string> request_pairing(
    std::string_view ip, std::uint16_t port, std::string_view own_name, std::string_view own_id,
    const net::HelloInfo& own_info, const EngineTimings& timings,
    const std::filesystem::path& config_folder, std::stop_token stop = {});

// The user text for a hello that failed after the peer accepted (and its log line).
std::string pairing_connect_error_text(const net::IoError& error, std::string_view address,
                                       std::string_view ip,
                                       const std::filesystem::path& config_folder);

// The responder: answers the PairRequest that opened an inbound connection. Parks the request
// for the local user, sends the verdict and, once accepted, runs the hello and hands the new
// consent-paired peer to the connection's callback. Fits EngineContext::inbound.pair_request.
void respond_to_pair_request(InboundConnection& connection, const std::string& peer_address,
                             net::PairRequest request);

// Empties the pending-request slot if it still holds this very request.
void clear_pending_pair(EngineShared& shared, const std::shared_ptr<PendingPairRequest>& request);

// Whether a request was parked in the slot, and the turns' answer to its address.
struct PairParking {
  PairTurns::Answer turn;
  bool parked;
};
// Parks request from ip when it is ip's turn and the slot is free, and gives it its number;
// one that finds the slot taken waits in the queue. Whose turn it is and the slot are decided in
// one step, so that the turns always know the request that holds the slot.
PairParking park_pending_pair(EngineShared& shared,
                              const std::shared_ptr<PendingPairRequest>& request,
                              const std::string& ip);
// The parked request from ip lets go of the slot, and its turn ends as its answer says, in one
// step: answers reach only the request in the slot, so one is either taken before that and acted
// on, or refused; another request from ip that takes the slot next keeps its turn. Gives the
// answer that stands (PendingPairRequest::kWaiting for none).
std::uint8_t end_pending_pair(EngineShared& shared,
                              const std::shared_ptr<PendingPairRequest>& request,
                              const std::string& ip);

// The user's answer to the request numbered `number`, the one the page showed: true when that
// request still holds the slot and waits for an answer. Any other request is left waiting for
// its own. The request stays parked; its session notices the answer on its next look.
bool answer_pending_pair(EngineShared& shared, std::uint64_t number, bool accept);

// Removes every consent-paired peer with the same address as peer, keeping the others' order.
void forget_consent_peer(std::vector<ConsentPairedPeer>& peers, const ConsentPairedPeer& peer);

}  // namespace qx::engine
