#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qx::core {

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Appends code point cp (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Bytes that should be UTF-8 as text: each maximal invalid sequence becomes one U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace qx::core
