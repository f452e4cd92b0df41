#pragma once

// The ChaCha20-Poly1305 (RFC 8439) cipher under the relay records, one backend per platform:
// OpenSSL on Linux, libgcrypt on Windows. The record layer above it owns nonces and counters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qx::net::detail {

using AeadKey = std::array<std::uint8_t, 32>;
using AeadNonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kAeadTagBytes = 16;

// A key set up for sealing or for opening; freeing it wipes the key.
struct AeadState;
struct AeadStateFree {
  void operator()(AeadState* state) const;
};
using AeadHandle = std::unique_ptr<AeadState, AeadStateFree>;

// Throws std::bad_alloc when the library cannot set the key up.
AeadHandle aead_new(const AeadKey& key, bool sealing);

// Writes plain.size() bytes of ciphertext and then the tag to out.
void aead_seal(AeadState& state, const AeadNonce& nonce, std::span<const std::uint8_t> plain,
               std::uint8_t* out);

// Writes the plaintext to out when the tag matches (compared in constant time).
bool aead_open(AeadState& state, const AeadNonce& nonce, std::span<const std::uint8_t> cipher,
               std::span<const std::uint8_t, kAeadTagBytes> tag, std::uint8_t* out);

// Overwrites memory in a way the compiler cannot leave out.
void secure_wipe(std::span<std::uint8_t> bytes);

}  // namespace qx::net::detail
