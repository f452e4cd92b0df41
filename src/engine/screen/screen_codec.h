#pragma once

// The payload code of screen frames: a byte-oriented run-length code, and the XOR of two
// frames that turns an unchanged area into runs of zeros.
//
// The code is a sequence of items. A header byte h of 130 to 255 is a run: the next byte
// repeated h - 127 times (3 to 128). A header of 0 to 127 is a literal: the next h + 1 bytes
// as they are. A decoder reads 128 and 129 as runs of 1 and 2; the encoder never writes them.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "core/bytes.h"

namespace qx::engine {

core::Bytes rle_encode(std::span<const std::uint8_t> input);

// Writes the code of `input` into `out` (replacing what it held). Gives up, returning false,
// as soon as the code would be longer than `limit` bytes; `out` then holds a cut-off code.
bool rle_encode_into(std::span<const std::uint8_t> input, core::Bytes& out,
                     std::size_t limit = std::numeric_limits<std::size_t>::max());

// The same for the code of a XOR b (over the shorter length), without forming a XOR b.
bool rle_encode_xor_into(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                         core::Bytes& out,
                         std::size_t limit = std::numeric_limits<std::size_t>::max());

// The bytes that `payload` codes, when they are exactly `expected` long; none when the payload
// is cut inside an item or codes another length.
std::optional<core::Bytes> rle_decode(std::span<const std::uint8_t> payload, std::size_t expected);

// out = a XOR b, byte by byte; all three the same length.
void xor_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
               std::span<std::uint8_t> out);

}  // namespace qx::engine
