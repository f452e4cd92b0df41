#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/supervisor/net_stat.h"

namespace qx::engine {

// The phases the user sees.
namespace phase {
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kListening = "listening";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kStopped = "stopped";
}  // namespace phase

// What the engine shows the user about itself.
struct EngineStatus {
  std::string phase;
  std::string detail;  // a sentence for the user; empty when there is nothing to say
  std::optional<std::string> peer_id;
  std::optional<std::string> peer_name;
  std::optional<std::string> path;        // "lan" or "relay"
  std::optional<std::string> controller;  // controlled side: who controls this machine
  std::optional<std::string> perm_hint;   // "accessibility" after the injection self-test failed
  std::uint64_t events = 0;               // controlled side: messages handed to the injector
  bool repair = false;                    // the peer rejected our pairing records

  friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};

// A status of that phase with everything else empty.
EngineStatus new_status(std::string_view phase);

// The status as the pages read it (pretty JSON, fixed key order). The round-trip figures are
// shown only in phase "connected".
std::string engine_status_json(const EngineStatus& status, const NetFigures& figures);

}  // namespace qx::engine
