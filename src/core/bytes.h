#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qx::core {

using Bytes = std::vector<std::uint8_t>;

// Texts are hashed, compared and sent as their UTF-8 bytes.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace qx::core
