#pragma once

// The state that every thread of one engine shares and that the shell reads: grants, the
// status, consent-paired peers, the holder of exclusive control, the stop flag.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "engine/pairing/consent_peer.h"
#include "engine/pairing/grants.h"
#include "engine/pairing/pair_turns.h"
#include "engine/supervisor/engine_status.h"
#include "engine/supervisor/guarded.h"
#include "engine/supervisor/live_sockets.h"
#include "engine/supervisor/refusal_log.h"

namespace qx::engine {

struct EngineContext;

// Who holds exclusive control of this machine: the session key of the controlling machine and
// the generation of the session that took it. Held while `peer` is present and `gen` is the
// engine's current session generation.
struct SessionSlot {
  std::optional<std::string> peer;
  std::uint64_t gen = 0;
  // The holder's connection among the live sockets: a session that takes over cuts it.
  std::uint64_t socket_id = 0;
  // Ready once the holder has let go of every key and button it pressed on this machine.
  std::shared_future<void> released;
};

struct EngineShared {
  EngineShared(EngineContext& context, std::vector<Grant> grants);
  EngineShared(const EngineShared&) = delete;
  EngineShared& operator=(const EngineShared&) = delete;

  // Fixed at creation: the grants of "preauth.json" when the engine started.
  const std::vector<Grant> grants;
  const std::filesystem::path config_dir;
  // Written through publish_status only.
  Guarded<EngineStatus> status;
  Guarded<std::vector<ConsentPairedPeer>> consent_peers;
  // The account device whose peer the relay responder serves, while it serves it.
  Guarded<std::optional<std::string>> relay_peer_device;
  // Counts accepted controlling sessions; a session whose generation is no longer current has
  // been superseded and closes.
  std::atomic<std::uint64_t> session_gen{0};
  Guarded<SessionSlot> session_slot;
  Guarded<std::shared_ptr<PendingPairRequest>> pending_pair;
  // Whose turn the pairing request slot is: requesters answered busy wait in a queue, and
  // an address whose request ended without a pairing cools down.
  Guarded<PairTurns> pair_turns;
  // Goes from false to true once; every engine thread ends on it.
  std::atomic<bool> stop{false};
  // Requested right after stop is set: ends the listener's wait for a connection, which looks
  // at no flag while it sleeps.
  std::stop_source stopping;
  // The connections of inbound sessions, cut when the engine stops.
  LiveSockets live_sockets;
  // The log lines about connections that never authenticated, in proportion.
  RefusalLog refusals;

  // The context that owns the engine's process-wide parts (timings, input, round trips).
  EngineContext& context;
  // The port the listener actually bound (0 until it has), for a configured port of 0.
  std::atomic<std::uint16_t> bound_port{0};
};

// Makes status current and writes its JSON to "engine-status.json" (atomically); a file that
// cannot be written is ignored.
void publish_status(EngineShared& shared, const EngineStatus& status);
// A status with phase "connecting" for a connect attempt to machine.
void publish_connecting(EngineShared& shared, const core::Machine& machine, std::string detail);
EngineStatus read_status(const EngineShared& shared);
// Publishes status when keep(current status) holds, deciding and publishing in one step under
// the status lock, so that no status published meanwhile is overwritten; true when published.
bool publish_status_if(EngineShared& shared, const EngineStatus& status,
                       const std::function<bool(const EngineStatus& current)>& keep);
// Back to "listening" unless the phase is "error" or "connecting".
void reset_status_if_idle(EngineShared& shared);
// The end of controlled session `gen`: back to "listening" as reset_status_if_idle does, but
// only while no newer session was accepted, in one step with the test.
void reset_status_after_session(EngineShared& shared, std::uint64_t gen);
// The live status's events count; the status file is not rewritten for it.
void set_status_events(EngineShared& shared, std::uint64_t events);
// The status JSON of the current status with the context's round-trip figures, as the shell's
// status command returns it.
std::string current_status_json(const EngineShared& shared);

// The listener's port: the bound one once known, else the configured one.
std::uint16_t listen_port(const EngineShared& shared);

std::filesystem::path engine_status_path(const std::filesystem::path& config_folder);

}  // namespace qx::engine
