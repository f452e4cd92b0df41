#pragma once

// Bounds on what other parties name for a machine record: the account service (device ids,
// names, addresses) and peers (machine names, screen sizes). A record holds at most a few
// hundred bytes of outside text, so that nobody can grow settings.json or preauth.json past
// what the program reads back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace qx::core {

// Ids are compared, never shown: a longer one is refused, since a shortened id names another
// machine.
inline constexpr std::size_t kMaxOutsideIdBytes = 128;
// Names are shown only: a longer one is cut (at a character boundary).
inline constexpr std::size_t kMaxOutsideNameBytes = 256;
// An IPv4 address is at most 15 characters; this leaves room for an IPv6 text.
inline constexpr std::size_t kMaxOutsideAddressBytes = 64;
// Wider than several 8K screens side by side.
inline constexpr std::uint32_t kMaxScreenSide = 32768;

bool is_bounded_id(std::string_view id);
// text cut to at most max_bytes without splitting a UTF-8 sequence.
std::string bounded_text(std::string_view text, std::size_t max_bytes = kMaxOutsideNameBytes);
// "windows", "macos" or "linux" as given; anything else is "windows", so that one odd value
// cannot make the layout unusable.
std::string known_os_or_windows(std::string_view os);
// The size when both sides are between 1 and kMaxScreenSide; none otherwise.
std::optional<Resolution> bounded_screen_size(std::uint32_t width, std::uint32_t height);

}  // namespace qx::core
