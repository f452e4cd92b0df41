#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace qx::core {

// Lowercase, two digits a byte, most significant nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// None for the empty text, an odd length or any character outside 0-9, a-f, A-F.
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace qx::core
