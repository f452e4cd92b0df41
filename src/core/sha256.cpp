/*
 * Computes SHA-256 in a streaming way. update_with feeds bytes into a Sha256State: it fills the
 * state's 64-byte buffer and hands every whole block to a compress function. finalize_with pads a
 * copy of the state and reads the eight chaining words out big-endian. active_compress picks the
 * compress function once per process, preferring the hardware path and falling back to
 * compress_portable; both paths use the same round-constant array. The public sha256_* calls are
 * wrappers that fix the function to active_compress, while the _with forms accept any function, so
 * both paths can be run on the same input.
 */
#include "core/sha256.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "core/sha256_backend.h"

namespace qx::core {
namespace sha256_detail {
namespace {

constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, since a shift by 32 is undefined for a 32-bit value; every call here passes 2
// to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

std::uint32_t load_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

}  // namespace

const std::uint32_t* round_constants() {
  return kRoundConstants;
}

// Each block is handled independently of the caller's buffering. words must hold the eight running
// chaining values and is updated in place, so blocks are chained across calls.
void compress_portable(std::uint32_t* words, const std::uint8_t* blocks, std::size_t count) {
  for (std::size_t b = 0; b < count; ++b, blocks += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = load_be32(blocks + 4 * i);
    // Extends the sixteen big-endian words read from the block into the 64-entry schedule; all
    // additions wrap modulo 2^32 through unsigned arithmetic.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The working variables start from the chaining words and are added back into them after the
    // 64 rounds.
    std::uint32_t a = words[0], b2 = words[1], c = words[2], d = words[3];
    std::uint32_t e = words[4], f = words[5], g = words[6], h = words[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const std::uint32_t choose = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + s1 + choose + kRoundConstants[i] + w[i];
      const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const std::uint32_t majority = (a & b2) ^ (a & c) ^ (b2 & c);
      const std::uint32_t t2 = s0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b2;
      b2 = a;
      a = t1 + t2;
    }
    words[0] += a;
    words[1] += b2;
    words[2] += c;
    words[3] += d;
    words[4] += e;
    words[5] += f;
    words[6] += g;
    words[7] += h;
  }
}

CompressFn active_compress() {
  // The static is initialised once, thread-safely by the language's rules, so the choice stays
  // fixed for the life of the process.
  static const CompressFn chosen = [] {
    const CompressFn hardware = hardware_compress();
    return hardware ? hardware : &compress_portable;
  }();
  return chosen;
}

// total counts every byte fed, including bytes that only reach the buffer, because finalize_with
// needs the full message length.
void update_with(Sha256State& state, std::span<const std::uint8_t> bytes, CompressFn compress) {
  state.total += bytes.size();
  const std::uint8_t* data = bytes.data();
  std::size_t left = bytes.size();
  // Tops up a partly filled buffer first. Example: 60 bytes buffered and 100 fed gives take 4, one
  // buffered block compressed, then 96 bytes left over.
  if (state.buffered > 0) {
    const std::size_t take = std::min(left, 64 - state.buffered);
    std::memcpy(state.buffer.data() + state.buffered, data, take);
    state.buffered += take;
    data += take;
    left -= take;
    // Too little input to complete the buffer: the bytes stay buffered and nothing is compressed.
    if (state.buffered < 64) return;
    compress(state.words.data(), state.buffer.data(), 1);
    state.buffered = 0;
  }
  // Whole blocks are compressed straight from the caller's memory without copying. In the example
  // above, 96 bytes give one block and leave 32.
  if (left >= 64) {
    compress(state.words.data(), data, left / 64);
    data += left / 64 * 64;
    left %= 64;
  }
  // The remainder is always under 64 and the buffer is empty at this point, so it is copied in
  // from the start.
  if (left > 0) {
    std::memcpy(state.buffer.data(), data, left);
    state.buffered = left;
  }
}

// state is a copy, so finishing does not disturb the caller's running state.
Sha256Digest finalize_with(Sha256State state, CompressFn compress) {
  const std::uint64_t bit_count = state.total * 8;
  // The tail is 0x80 followed by zeros, and the bit count goes at tail[pad]. Example: 10 bytes
  // buffered gives pad 46 and a 54-byte tail that fills one block; 60 buffered gives pad 60 and a
  // 68-byte tail, which fills two blocks.
  std::uint8_t tail[128] = {0x80};
  // 0x80, zeros up to 56 bytes mod 64, then the 64-bit big-endian bit count.
  const std::size_t pad = (state.buffered < 56 ? 56 : 120) - state.buffered;
  // The length is written most significant byte first; total*8 wraps modulo 2^64.
  for (int i = 0; i < 8; ++i)
    tail[pad + i] = static_cast<std::uint8_t>(bit_count >> (56 - 8 * i));
  const std::uint64_t total = state.total;
  // Feeding the tail through update_with leaves the buffer empty, because buffered + pad + 8 is
  // always 64 or 128.
  update_with(state, {tail, pad + 8}, compress);
  state.total = total;
  Sha256Digest digest;
  // Each chaining word is emitted most significant byte first, giving the 32-byte digest.
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) {
      digest[4 * i + j] = static_cast<std::uint8_t>(state.words[i] >> (24 - 8 * j));
    }
  }
  return digest;
}

}  // namespace sha256_detail

void sha256_update(Sha256State& state, std::span<const std::uint8_t> bytes) {
  sha256_detail::update_with(state, bytes, sha256_detail::active_compress());
}

void sha256_update(Sha256State& state, std::string_view text) {
  sha256_update(state, as_bytes(text));
}

Sha256Digest sha256_finalize(Sha256State state) {
  return sha256_detail::finalize_with(state, sha256_detail::active_compress());
}

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) {
  Sha256State state;
  sha256_update(state, bytes);
  return sha256_finalize(state);
}

Sha256Digest sha256_digest(std::string_view text) {
  return sha256_digest(as_bytes(text));
}

// The difference of every byte pair is ORed together, so the result is zero only when all 32 bytes
// match.
bool sha256_matches(std::span<const std::uint8_t> bytes, const Sha256Digest& expected) {
  const Sha256Digest actual = sha256_digest(bytes);
  // volatile keeps the compiler from turning the full comparison into an early exit.
  volatile std::uint8_t difference = 0;
  for (std::size_t i = 0; i < actual.size(); ++i)
    difference = difference | (actual[i] ^ expected[i]);
  return difference == 0;
}

}  // namespace qx::core
