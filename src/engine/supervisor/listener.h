#pragma once

#include <cstdint>
#include <memory>

#include "core/settings.h"
#include "engine/pairing/consent_peer.h"
#include "engine/supervisor/engine_shared.h"
#include "engine/supervisor/thread_set.h"
#include "net/io_error.h"

namespace qx::engine {

// Owns the peer port: binds it (retrying a port that is still held for a while), publishes
// "listening" and starts one session thread per accepted connection in `sessions`, which the
// caller joins. Ends with success once the stop flag is set, or with the error that ended it.
// A failure that belongs to one connection never ends it.
net::IoResult<void> listener_loop(const core::Settings& settings,
                                  const std::shared_ptr<EngineShared>& shared,
                                  const PeerPairedCallback& on_peer_paired, std::uint16_t port,
                                  ThreadSet& sessions);

}  // namespace qx::engine
