#pragma once

// The memory of the nonce prefixes that relay peers opened sessions with, on both sides of a
// relay session. A relay session's key depends only on the pair, and the peer's prefix in the
// handshake is not authenticated: whoever recorded a session could play either side's half of
// it back later and have it accepted. A prefix already accepted for the same pair is therefore
// refused. Only a prefix whose first record opened is remembered: anybody can send a handshake
// frame, and made-up prefixes must not push real ones out of the bounded memory. The memory
// lives in a small owner-only file of the configuration folder, so that a restart does not
// forget it, and is bounded: the newest prefixes of the most recently used pairs.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "net/relay_crypto.h"

namespace qx::engine {

inline constexpr std::string_view kSeenPrefixesFileName = "relay_prefixes.json";
// How much is remembered: the newest prefixes of each pair, for the most recently used pairs.
struct SeenPrefixLimits {
  std::size_t per_pair = 4096;
  std::size_t pairs = 16;
};

enum class PrefixCheck {
  Fresh,      // never seen for this pair; now remembered
  Replayed,   // accepted before for this pair: refuse the session
  NotStored,  // fresh, but the file could not be written (remembered for this call only)
};

std::filesystem::path seen_prefixes_path(const std::filesystem::path& config_folder);

// Whether the peer's prefix was accepted before for the pair that `key` belongs to; looks only.
bool prefix_seen(const std::filesystem::path& config_folder, const net::RelayKey& key,
                 net::NoncePrefix peer_prefix);

// Looks the peer's prefix up for the pair that `key` belongs to and remembers it when it is new.
// The file names a pair by a digest of its key, never by the key itself.
PrefixCheck check_and_remember_prefix(const std::filesystem::path& config_folder,
                                      const net::RelayKey& key, net::NoncePrefix peer_prefix,
                                      const SeenPrefixLimits& limits = {});

inline constexpr std::string_view kReplayedPrefixText =
    "relay handshake refused: the peer's nonce prefix was used before for this pair (a replayed "
    "session?)";

}  // namespace qx::engine
