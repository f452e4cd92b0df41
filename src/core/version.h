#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qx::core {

// The version of this build, as the update check compares it and the account service records it.
inline constexpr std::string_view kAppVersion = "0.2.15";

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// "1.2.3", "v1.4" (patch 0), " v2 " (2.0.0). None for empty parts, more than three parts,
// anything but ASCII digits in a part, a part beyond 64 bits, or an uppercase V.
std::optional<Version> parse_version(std::string_view text);

}  // namespace qx::core
