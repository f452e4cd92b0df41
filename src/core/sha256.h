#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qx::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Streaming SHA-256 for data that arrives in pieces. A state belongs to one user at a time.
struct Sha256State {
  std::array<std::uint32_t, 8> words = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<std::uint8_t, 64> buffer{};
  std::size_t buffered = 0;  // bytes waiting in buffer, 0 to 63
  std::uint64_t total = 0;   // bytes fed so far
};

void sha256_update(Sha256State& state, std::span<const std::uint8_t> bytes);
void sha256_update(Sha256State& state, std::string_view text);
// Takes the state by value, so a running state can be copied and finished mid-stream.
Sha256Digest sha256_finalize(Sha256State state);

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes);
Sha256Digest sha256_digest(std::string_view text);

// Whether the digest of bytes equals expected. Every byte is compared whatever the earlier ones
// held, so the time taken does not tell an attacker how much of a guessed digest was right.
bool sha256_matches(std::span<const std::uint8_t> bytes, const Sha256Digest& expected);

}  // namespace qx::core
