#pragma once

// Windows speaks UTF-16: texts handed to it carry a terminating zero unit, and texts read from
// it may hold unpaired surrogates, which no UTF-8 text can carry.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace qx::core {

// UTF-8 to UTF-16. The input is taken as valid UTF-8; a sequence that is not becomes U+FFFD.
// No terminating zero is added: std::u16string::c_str() gives one.
std::u16string utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8, each unpaired surrogate becoming U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// The units up to (not including) the first zero unit, or all of them when there is none.
std::u16string_view until_zero_unit(std::u16string_view units);

// UTF-16 units as the little-endian bytes of Windows memory, and back (an odd last byte is
// dropped).
core::Bytes utf16le_bytes(std::u16string_view units);
std::u16string utf16le_units(std::span<const std::uint8_t> bytes);

}  // namespace qx::core
