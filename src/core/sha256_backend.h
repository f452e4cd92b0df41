#pragma once

// The block functions behind the SHA-256 routines. The public routines pick the fastest one
// this processor offers; tests and benchmarks reach each one directly to compare them.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/sha256.h"

namespace qx::core::sha256_detail {

// Compresses count whole 64-byte blocks into the eight chaining words.
using CompressFn = void (*)(std::uint32_t* words, const std::uint8_t* blocks, std::size_t count);

// The 64 round constants of the standard, shared by every path.
const std::uint32_t* round_constants();

void compress_portable(std::uint32_t* words, const std::uint8_t* blocks, std::size_t count);

// The x86 SHA extensions path, or null when this build or processor lacks them.
CompressFn hardware_compress();

// The path the public routines use: hardware when available, else portable.
CompressFn active_compress();

void update_with(Sha256State& state, std::span<const std::uint8_t> bytes, CompressFn compress);
Sha256Digest finalize_with(Sha256State state, CompressFn compress);

}  // namespace qx::core::sha256_detail
