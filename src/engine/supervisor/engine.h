#pragma once

// Starting and stopping one engine: its thread runs engine_main, which starts the listener, the
// connect loop and (with grants) the relay responder, and turns a listener failure into the
// user's status.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "engine/pairing/consent_peer.h"
#include "engine/supervisor/engine_context.h"
#include "engine/supervisor/engine_shared.h"
#include "engine/supervisor/thread_set.h"

namespace qx::engine {

// What the shell keeps while an engine runs. Dropping a handle whose thread is still present
// stops the engine first. Handles must be gone before their context.
class EngineHandle {
 public:
  EngineHandle() = default;
  EngineHandle(std::shared_ptr<EngineShared> shared, OwnedThread thread, std::uint16_t port);
  EngineHandle(EngineHandle&&) noexcept = default;
  EngineHandle& operator=(EngineHandle&& other) noexcept;
  ~EngineHandle();

  std::shared_ptr<EngineShared> shared;
  OwnedThread thread;  // present until engine_stop takes it
  std::uint16_t port = 0;
};

// A new engine of the context: grants from "preauth.json", status "starting", and a thread
// running engine_main with the settings copy.
EngineHandle start_engine(EngineContext& context, core::Settings settings,
                          PeerPairedCallback on_peer_paired = {});

// The engine thread's body. Returns once the listener ended and the engine's other threads
// (which end on the stop flag) have been joined.
void engine_main(core::Settings settings, std::shared_ptr<EngineShared> shared,
                 PeerPairedCallback on_peer_paired, std::uint16_t port);

// Sets the stop flag, wakes the listener, hands the engine thread to the context (which joins
// it later) and publishes "stopped". Returns at once.
void engine_stop(EngineHandle& handle);

// The user's sentence for a listener that failed with the error text.
std::string listener_failure_detail(std::string_view error_text, std::uint16_t port);

}  // namespace qx::engine
