#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qx::core {

// The operating system of a machine, as settings, the LAN announce line and peers name it.
enum class OsKind : std::uint8_t { Windows = 0, Macos = 1, Linux = 2 };

// "windows", "macos" or "linux".
std::string_view os_kind_text(OsKind kind);

// Exact, case-sensitive; otherwise the error "unknown os '<text>'".
std::expected<OsKind, std::string> parse_os_kind(std::string_view text);

}  // namespace qx::core
