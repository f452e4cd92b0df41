#pragma once

// Which paired machine an Auth digest belongs to, on the controlled side.

#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "core/sha256.h"
#include "engine/supervisor/engine_shared.h"

namespace qx::engine {

// The identity of an authenticated controlling machine.
struct PeerIdentity {
  std::optional<std::string> peer_id;  // the status's peer_id (none for a consent-paired peer)
  std::string label;                   // logs, peer_name and controller
  std::string session_key;             // the holder of exclusive control

  friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

// Whether a grant's digest text (64 hexadecimal characters, either case) is the digest.
// Every byte is compared, so the time taken tells nothing about how much of it matched.
bool grant_digest_matches(std::string_view digest_text, const core::Sha256Digest& digest);

// The first match, in order: the paired machines of the settings (the own one skipped), the
// consent-paired peers, the grants. None when the digest belongs to nobody.
std::optional<PeerIdentity> match_auth_digest(const core::Sha256Digest& digest,
                                              const core::Settings& settings,
                                              const EngineShared& shared);

}  // namespace qx::engine
