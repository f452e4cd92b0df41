#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/settings.h"

namespace qx::core {

// The TCP port of the peer protocol; machines paired on the LAN are reached there.
inline constexpr std::uint16_t kPeerPort = 24801;

// What a LAN pairing knows of the peer.
struct PairedPeerInfo {
  std::string ip;  // IPv4, dotted decimal
  std::string token;
  std::optional<std::string> id;  // from discovery, when known
  // What the peer announces itself as on the LAN, when the pairing learned it: the id of the
  // discovery entry it was asked through, or the id its own request gave.
  std::optional<std::string> install_id;
  std::optional<std::string> name;
  std::optional<std::string> os;
  std::optional<Resolution> size;  // known only when present and not 0 x 0
};

// "peer-" and the IPv4 address with '.' replaced by '-'.
std::string peer_machine_id(std::string_view ip);

// Replaces the first machine with the same id in place, else appends.
void upsert_machine(Settings& settings, Machine machine);

// Appends copies of the paired machines (with a token) of `source` that `settings` lacks,
// never the own record.
void merge_paired_machines(std::span<const Machine> source, Settings& settings);

// Records the peer of a LAN pairing as the last machine of the list. Records that stand for
// the same peer (same id, address or token) are replaced; the first of them lends the new
// record its place on the canvas. A new peer is placed beside the own machine, on its left
// when `on_left` (this machine answered the request), else on its right, and off the canvas.
// What the peer said of itself is bounded: a long name is cut, an unknown os is "windows" and
// a screen size beyond any screen counts as unknown. The record keeps the install id that this
// pairing learned, and none otherwise.
void upsert_peer_machine(Settings& settings, const PairedPeerInfo& peer, bool on_left);

}  // namespace qx::core
