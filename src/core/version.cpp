/*
 * Parses version texts such as "v1.2.3" into the three numbers of Version. parse_version trims
 * blanks and a lowercase 'v', then splits the text on dots, and parse_part turns each piece into a
 * number. Missing parts stay zero, so "2" reads as 2.0.0.
 */
#include "core/version.h"

#include <array>
#include <charconv>

namespace qx::core {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::optional<std::uint64_t> parse_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    // Checking digits first rejects signs, blanks and empty pieces before from_chars is run.
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars reports out of range for a part above 2^64 - 1, such as 18446744073709551616.
  if (error != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  while (!text.empty() && is_blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back()))
    text.remove_suffix(1);
  // Only a lowercase 'v' is dropped, and it is dropped after trimming, so " v2 " works.
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;

  std::array<std::uint64_t, 3> parts{};
  std::size_t count = 0;
  while (true) {
    if (count == parts.size()) return std::nullopt;
    const std::size_t dot = text.find('.');
    // find gives npos when there is no dot, and substr then takes the rest. An empty piece, as in
    // "1..2" or "1.", fails in parse_part.
    const auto value = parse_part(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace qx::core
