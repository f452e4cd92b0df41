/*
 * Formats and parses the one-line announce datagram: tag and version, then id, OS, port, a WxH
 * resolution and a name that may contain spaces. Parsing splits the line on single spaces into at
 * most six parts and checks each field with the small parse helpers. Any bad field rejects the
 * whole line.
 */
#include "net/announce.h"

#include <fmt/format.h>

#include <vector>

#include "core/utf8.h"
#include "core/white_space.h"

namespace qx::net {
namespace {

// Decimal digits with an optional leading '+', at most max; none when empty or larger.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps value from overflowing: with max 65535, the text 70000 fails
    // at its fifth digit.
    if (value > max) return std::nullopt;
  }
  return value;
}

// At most `limit` parts; the last one holds the rest of the text, spaces included.
std::vector<std::string_view> split_spaces(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> parts;
  // The last slot is kept for the remainder: with limit 6 there are at most five splits, and the
  // rest goes whole into the sixth part. Two spaces in a row yield an empty part.
  while (parts.size() + 1 < limit) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) break;
    parts.push_back(text.substr(0, space));
    text.remove_prefix(space + 1);
  }
  parts.push_back(text);
  return parts;
}

}  // namespace

std::string format_announce_line(const Announce& a) {
  return fmt::format("{}{} {} {} {} {}x{} {}", kAnnounceTag, kAnnounceVersion, a.id,
                     core::os_kind_text(a.os), a.port, a.width, a.height, a.name);
}

std::optional<core::OsKind> parse_announce_os(std::string_view text) {
  if (auto kind = core::parse_os_kind(text)) return *kind;
  return std::nullopt;
}

std::optional<std::uint16_t> parse_announce_port(std::string_view text) {
  const auto value = parse_decimal(text, 65535);
  // Port 0 passes the range check but is refused here.
  if (!value || *value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::optional<ResolutionText> parse_resolution_text(std::string_view text) {
  const std::size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto width = parse_decimal(text.substr(0, x), UINT32_MAX);
  const auto height = parse_decimal(text.substr(x + 1), UINT32_MAX);
  if (!width || !height) return std::nullopt;
  return ResolutionText{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

std::optional<Announce> parse_announce_line(std::span<const std::uint8_t> datagram) {
  return parse_announce_line(
      std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
}

std::optional<Announce> parse_announce_line(std::string_view datagram) {
  if (!core::is_valid_utf8(datagram)) return std::nullopt;
  // Trailing white space is dropped first, so a newline after the name does not become part of it.
  const auto parts = split_spaces(core::trim_trailing_white_space(datagram), 6);
  if (parts.size() < 5) return std::nullopt;
  if (parts[0] != fmt::format("{}{}", kAnnounceTag, kAnnounceVersion)) return std::nullopt;

  Announce a;
  if (parts[1].empty() || parts[1].size() > kAnnounceMaxId) return std::nullopt;
  a.id = parts[1];
  const auto os = parse_announce_os(parts[2]);
  const auto port = parse_announce_port(parts[3]);
  if (!os || !port) return std::nullopt;
  a.os = *os;
  a.port = *port;

  if (const auto resolution = parse_resolution_text(parts[4])) {
    // With a resolution present, a sixth part must hold the name.
    if (parts.size() < 6) return std::nullopt;
    a.width = resolution->width;
    a.height = resolution->height;
    a.name = parts[5];
  } else if (parts.size() == 6) {
    a.name = fmt::format("{} {}", parts[4], parts[5]);
  } else {
    a.name = parts[4];
  }
  if (a.name.empty() || a.name.size() > kAnnounceMaxName) return std::nullopt;
  return a;
}

}  // namespace qx::net
