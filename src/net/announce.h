#pragma once

// The LAN announcement: one UDP datagram of UTF-8 text that each running program broadcasts
// so that others on the same network can list it, fields separated by single spaces:
//   "QXAN/1 <id> <os> <port> <width>x<height> <name>"
// The name is the rest of the line and may hold spaces; older or smaller writers may leave
// the resolution out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/os_kind.h"

namespace qx::net {

inline constexpr std::string_view kAnnounceTag = "QXAN/";
inline constexpr int kAnnounceVersion = 1;
inline constexpr std::size_t kAnnounceMaxId = 64;
inline constexpr std::size_t kAnnounceMaxName = 128;

struct Announce {
  std::string id;
  std::string name;
  std::uint32_t width = 0;  // 0 x 0 when the line carried no resolution
  std::uint32_t height = 0;
  std::uint16_t port = 0;
  core::OsKind os = core::OsKind::Windows;

  friend bool operator==(const Announce&, const Announce&) = default;
};

struct ResolutionText {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ResolutionText&, const ResolutionText&) = default;
};

// The line as this program writes it.
std::string format_announce_line(const Announce& announce);

// A datagram's announcement; none for anything that is not a well-formed line. Trailing white
// space (line ends included) is ignored.
std::optional<Announce> parse_announce_line(std::span<const std::uint8_t> datagram);
std::optional<Announce> parse_announce_line(std::string_view datagram);

// The field readers: "windows", "macos" or "linux" exactly; a decimal port 1 to 65535 with an
// optional leading '+'; two decimal u32 values around the first 'x'.
std::optional<core::OsKind> parse_announce_os(std::string_view text);
std::optional<std::uint16_t> parse_announce_port(std::string_view text);
std::optional<ResolutionText> parse_resolution_text(std::string_view text);

}  // namespace qx::net
