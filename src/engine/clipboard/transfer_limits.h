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

}  // namespace qx::engine
