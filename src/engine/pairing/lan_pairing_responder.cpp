#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "core/engine_log.h"
#include "core/nonce.h"
#include "core/os_kind.h"
#include "core/own_machine.h"
#include "engine/controlled/inbound_session.h"
#include "engine/pairing/lan_pairing.h"
#include "engine/supervisor/engine_context.h"
#include "engine/supervisor/engine_shared.h"
#include "net/conn.h"

namespace qx::engine {
namespace {

// What this machine tells the requester of itself: its own record of the settings, so that the
// peer places it as the user sees it; nothing known without one.
net::HelloInfo responder_pair_info(const core::Settings& settings) {
  const core::Machine* self = core::find_self_machine(settings);
  if (!self) return {};
  return net::HelloInfo{self->resolution.width, self->resolution.height,
                        net::os_wire_code(self->os)};
}

std::optional<std::string> os_text_of_wire(std::uint8_t os) {
  if (os < 1 || os > 3) return std::nullopt;
  return std::string(core::os_kind_text(static_cast<core::OsKind>(os - 1)));
}

// Whether the requester hung up (or spoke out of turn: it has nothing to send before the
// verdict) while its request waits for the local user. Looks without waiting.
bool requester_gone(net::Socket& socket) {
  if (!socket.set_nonblocking(true)) return false;
  std::uint8_t byte = 0;
  const auto got = socket.read(std::span(&byte, 1));
  (void)socket.set_nonblocking(false);
  if (got) return true;  // an end of stream, or a byte nobody asked for
  return got.error().kind != net::IoKind::WouldBlock && !net::is_timeout(got.error());
}

// Anybody who reaches the port can make a request and hang up, from as many addresses as it
// has: the lines about requests are kept in proportion with the refusals.
constexpr std::string_view kBusyKind = "pairing busy";
constexpr std::string_view kRequestKind = "pairing request";

// An answer from the local user means the request was on the screen, however soon it came.
PairTurns::Ending ending_of(std::uint8_t answer) {
  switch (answer) {
    case PendingPairRequest::kAccepted:
      return PairTurns::Ending::Accepted;
    case PendingPairRequest::kDeclined:
      return PairTurns::Ending::Declined;
    default:
      return PairTurns::Ending::Unanswered;
  }
}

// Why a request that was not parked is answered busy, for the log.
std::string_view busy_reason(PairTurns::Answer turn) {
  switch (turn) {
    case PairTurns::Answer::CoolingDown:
      return "this address asked moments ago, others go first";
    case PairTurns::Answer::OthersFirst:
      return "requesters turned away earlier go first";
    case PairTurns::Answer::AlreadyPending:
      return "another request is already pending from this address";
    case PairTurns::Answer::MayTake:
      break;
  }
  return "another request is already pending";
}

void send_verdict_and_close(net::Conn& conn, PairVerdict verdict) {
  (void)net::conn_send(conn, net::PairDecision{static_cast<std::uint8_t>(verdict), ""});
  (void)conn.socket.shutdown(net::ShutdownHow::Both);
}

}  // namespace

void clear_pending_pair(EngineShared& shared, const std::shared_ptr<PendingPairRequest>& request) {
  shared.pending_pair.with([&](std::shared_ptr<PendingPairRequest>& slot) {
    if (slot == request) slot.reset();
  });
}

// The turns' lock is taken before the slot's, and the slot's before a request's own, here, in
// end_pending_pair and in answer_pending_pair; nothing takes them the other way round.
PairParking park_pending_pair(EngineShared& shared,
                              const std::shared_ptr<PendingPairRequest>& request,
                              const std::string& ip) {
  return shared.pair_turns.with([&](PairTurns& turns) {
    const auto now = std::chrono::steady_clock::now();
    const PairTurns::Answer turn = turns.ask(ip, now);
    if (turn != PairTurns::Answer::MayTake) return PairParking{turn, false};
    const bool parked = shared.pending_pair.with([&](std::shared_ptr<PendingPairRequest>& slot) {
      if (slot) return false;
      request->number = ++shared.context.pair_request_numbers;
      slot = request;
      return true;
    });
    if (parked) {
      turns.take(ip, now);
    } else {
      turns.turn_away(ip, now);
    }
    return PairParking{turn, parked};
  });
}

std::uint8_t end_pending_pair(EngineShared& shared,
                              const std::shared_ptr<PendingPairRequest>& request,
                              const std::string& ip) {
  return shared.pair_turns.with([&](PairTurns& turns) {
    const std::uint8_t answer =
        shared.pending_pair.with([&](std::shared_ptr<PendingPairRequest>& slot) {
          if (slot == request) slot.reset();
          return request->answer();
        });
    turns.end(ip, std::chrono::steady_clock::now(), ending_of(answer));
    return answer;
  });
}

bool answer_pending_pair(EngineShared& shared, std::uint64_t number, bool accept) {
  // Looked up and answered in one step under the slot's lock: an answer meant for a request
  // that has ended never reaches the one that took the slot after it.
  return shared.pending_pair.with([&](const std::shared_ptr<PendingPairRequest>& slot) {
    return slot && slot->number == number && slot->take_answer(accept);
  });
}

void forget_consent_peer(std::vector<ConsentPairedPeer>& peers, const ConsentPairedPeer& peer) {
  std::erase_if(peers, [&](const ConsentPairedPeer& p) { return p.addr == peer.addr; });
}

void respond_to_pair_request(InboundConnection& connection, const std::string& peer_address,
                             net::PairRequest request) {
  EngineShared& shared = *connection.shared;
  const EngineTimings& timings = shared.context.timings;
  net::Conn& conn = connection.conn;
  const auto log = [&](std::string_view text) { core::append_engine_log(shared.config_dir, text); };

  // The name is the peer's own text: only an excerpt goes into log lines.
  const std::string name = core::log_excerpt(request.name);
  auto pending = std::make_shared<PendingPairRequest>();
  pending->name = request.name;
  pending->id = request.id;
  pending->addr = peer_address;
  const auto peer_socket_address = conn.socket.peer_address();
  const std::string peer_ip = peer_socket_address ? peer_socket_address->ip_text() : std::string();

  const auto [turn, parked] = park_pending_pair(shared, pending, peer_ip);
  if (!parked) {
    shared.refusals.write(peer_ip, kBusyKind,
                          fmt::format("pairing request from {} ({}) answered BUSY: {}", name,
                                      peer_address, busy_reason(turn)));
    send_verdict_and_close(conn, PairVerdict::Busy);
    return;
  }

  shared.refusals.write(
      peer_ip, kRequestKind,
      fmt::format("pairing request from {} ({}): waiting for the local user's answer", name,
                  peer_address));
  const auto deadline = std::chrono::steady_clock::now() + pair_wait_ms(timings);
  // A stopping engine ends the connection without a verdict; the requester reads the close.
  const auto stopping = [&] {
    if (!shared.stop.load()) return false;
    clear_pending_pair(shared, pending);
    return true;
  };
  if (stopping()) return;

  bool left = false;
  for (;;) {
    if (pending->answer() != PendingPairRequest::kWaiting) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    // A requester that left must not keep the one request slot (and the page's question)
    // until the wait ends.
    if (requester_gone(conn.socket)) {
      left = true;
      break;
    }
    std::this_thread::sleep_for(timings.pair_answer_poll);
    if (stopping()) return;
  }
  // An answer that came before the end is acted on, even one that came as the wait ran out or
  // the requester left: the user was told it was taken.
  const std::uint8_t answer = end_pending_pair(shared, pending, peer_ip);
  if (answer == PendingPairRequest::kWaiting && left) {
    shared.refusals.write(peer_ip, kRequestKind,
                          fmt::format("pairing request from {} ({}) withdrawn: the requester left",
                                      name, peer_address));
    (void)conn.socket.shutdown(net::ShutdownHow::Both);
    return;
  }
  if (answer != PendingPairRequest::kAccepted) {
    const PairVerdict verdict =
        answer == PendingPairRequest::kDeclined ? PairVerdict::Declined : PairVerdict::NoAnswer;
    shared.refusals.write(
        peer_ip, kRequestKind,
        fmt::format("pairing request from {} ({}) resolved without pairing: verdict {}", name,
                    peer_address, static_cast<int>(verdict)));
    send_verdict_and_close(conn, verdict);
    return;
  }

  const core::Machine* self = core::find_self_machine(connection.settings);
  if (!net::conn_send(conn, net::PairDecision{0, self ? self->name : std::string()})) return;

  (void)conn.socket.set_read_timeout(timings.pair_hello_timeout);
  auto hello = net::pair_hello(conn, core::make_nonce(), responder_pair_info(connection.settings));
  (void)conn.socket.set_read_timeout(std::nullopt);
  if (!hello) {
    log(fmt::format("pairing request from {} ({}): hello exchange after consent failed: {}", name,
                    peer_address, hello.error().text));
    return;
  }

  ConsentPairedPeer peer;
  peer.addr = peer_ip;
  peer.token = hello->token;
  peer.os = os_text_of_wire(hello->peer_os);
  peer.name = request.name;
  peer.install_id = request.id;
  if (hello->peer_resolution) {
    const auto [width, height] = *hello->peer_resolution;
    peer.has_resolution = (width != 0 || height != 0) ? 1 : 0;
    peer.res_w = width;
    peer.res_h = height;
  }

  shared.consent_peers.with([&](std::vector<ConsentPairedPeer>& peers) {
    forget_consent_peer(peers, peer);
    peers.push_back(peer);
  });
  log(fmt::format("pairing request accepted: {} ({}) paired by consent", name, peer.addr));
  if (connection.on_peer_paired) connection.on_peer_paired(std::move(peer));
}

}  // namespace qx::engine
