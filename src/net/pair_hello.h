#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/conn.h"
#include "net/io_error.h"

namespace qx::net {

// Mixed into every pairing digest. Machines pair only when they use the same label, so it
// changes only with the pairing scheme itself.
inline constexpr std::string_view kPairingLabel = "QUORVEX-LAN-PAIR-v1";
static_assert(kPairingLabel.size() == 19);

// What a machine tells its pairing peer about itself.
struct HelloInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t os = 0;  // os_wire_code of the machine's os text
};

struct HelloResult {
  std::string code;   // six decimal digits, zero-padded
  std::string token;  // the pair token: 64 lowercase hexadecimal characters
  std::optional<std::pair<std::uint32_t, std::uint32_t>> peer_resolution;  // width, height
  std::uint8_t peer_os = 0;  // as received: 1 windows, 2 macos, 3 linux, 0 unrecognised
  friend bool operator==(const HelloResult&, const HelloResult&) = default;
};

// The os byte that PairInfo carries: the OsKind code plus one, 0 for an unknown os text.
std::uint8_t os_wire_code(std::string_view os_text);

// The code and token that two nonces give, in either order. Both machines compute the same
// pair, since the nonces are put in byte order before they are hashed.
struct PairingSecret {
  std::string code;
  std::string token;
  friend bool operator==(const PairingSecret&, const PairingSecret&) = default;
};
PairingSecret derive_pairing(const std::array<std::uint8_t, 8>& own_nonce,
                             const std::array<std::uint8_t, 8>& peer_nonce);

// The LAN pairing hello, run by both sides once they agreed to pair: each sends its nonce and
// screen information and waits for the peer's. No time-out of its own: the caller's read
// time-out on the socket applies.
IoResult<HelloResult> pair_hello(Conn& conn, std::uint64_t own_nonce, const HelloInfo& own);

}  // namespace qx::net
