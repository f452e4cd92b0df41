#pragma once

// The shell's one shared record: the live settings and the slots of the long-running services,
// reached by every page command and background thread. Each part has its own lock, and the
// shell's code takes one of them at a time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/code_pairing.h"
#include "core/settings.h"
#include "engine/supervisor/engine.h"
#include "engine/supervisor/guarded.h"
#include "net/discovery.h"

namespace qx::shell {

// The live settings document. The engine's responder callback holds a second reference, so
// it lives as long as either needs it.
struct SharedSettings {
  explicit SharedSettings(core::Settings initial) : value(std::move(initial)) {}
  std::mutex mu;
  core::Settings value;
  // Counts the changes of the live copy, so that a page can tell that its own copy is stale.
  std::uint64_t revision = 0;

  core::Settings copy() {
    std::lock_guard lock(mu);
    return value;
  }
  std::uint64_t current_revision() {
    std::lock_guard lock(mu);
    return revision;
  }
};

// A code-pairing request addressed to this machine that waits for the user's answer.
using IncomingCodeRequest = account::IncomingCodeRequest;

struct AppState {
  explicit AppState(core::Settings initial)
      : settings(std::make_shared<SharedSettings>(std::move(initial))) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  std::shared_ptr<SharedSettings> settings;
  engine::Guarded<std::optional<engine::EngineHandle>> engine;
  engine::Guarded<std::optional<net::DiscoveryService>> discovery;
  engine::Guarded<std::optional<IncomingCodeRequest>> code_request;
};

}  // namespace qx::shell
