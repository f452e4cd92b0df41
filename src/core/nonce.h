#pragma once

#include <cstdint>
#include <span>

namespace qx::core {

// Fills out from the operating system's random source. False when the source cannot give
// them; callers that need secrecy (key material, nonce prefixes) must then fail, never
// fall back to something guessable.
bool fill_os_random(std::span<std::uint8_t> out);

// A 64-bit nonce from which identifiers, install ids and pairing nonces are made. Drawn from the
// operating system's random source, so two nonces never repeat by being taken close together.
std::uint64_t make_nonce();

}  // namespace qx::core
