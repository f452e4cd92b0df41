#pragma once

#include <cstddef>
#include <cstdint>

namespace qx::engine {

// Fixed sizes of what clipboard sync and the transfer move between machines. Received content
// beyond them is dropped before anything is allocated for it.
inline constexpr std::size_t kMaxClipboardTextBytes = 262'144;
inline constexpr std::uint64_t kMaxImageBytes = 16'777'216;
inline constexpr std::uint64_t kMaxFileBytes = 268'435'456;
inline constexpr std::size_t kTransferChunkBytes = 32'768;
// Files a receiver keeps open at once. A sender sends one file after the other; the bound
// only keeps a peer from holding a descriptor per announced file.
inline constexpr std::size_t kMaxOpenFileTransfers = 8;

}  // namespace qx::engine
