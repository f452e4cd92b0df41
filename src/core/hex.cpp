/*
 * Converts bytes to and from lowercase hexadecimal text. Decoding accepts either case through
 * nibble_value, which gives -1 for any other character.
 */
#include "core/hex.h"

namespace qx::core {
namespace {

int nibble_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high nibble comes first: byte 0x3c gives '3' then 'c'.
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  Bytes bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = nibble_value(text[2 * i]);
    const int low = nibble_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // A pair such as "aF" gives 10 << 4 | 15 = 0xaf.
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

}  // namespace qx::core
