/*
 * Converts text between UTF-8 and UTF-16, and between UTF-16 units and their little-endian bytes.
 * utf8_to_utf16 first repairs invalid input with lossy_utf8, so its decoder sees only whole, valid
 * sequences. utf16_to_utf8 replaces each lone surrogate with U+FFFD. The byte helpers pair each
 * unit with its low byte first.
 */
#include "core/utf16.h"

#include <cstdint>
#include <span>

#include "core/utf8.h"

namespace qx::core {
namespace {

// cp must be at most U+10FFFF. Example: U+1F600 minus 0x10000 is 0xF600, which gives the high unit
// 0xD83D and the low unit 0xDE00.
void append_utf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
  }
}

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
  // Repairing first keeps the decoder below simple: every sequence it meets is whole and valid.
  const std::string repaired =
      is_valid_utf8(text)
          ? std::string(text)
          : lossy_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  std::u16string out;
  out.reserve(repaired.size());
  const auto* p = reinterpret_cast<const unsigned char*>(repaired.data());
  const auto* end = p + repaired.size();
  while (p < end) {
    const unsigned char lead = *p;
    // The length comes from the lead byte alone, which holds only because the repaired text is
    // valid; a continuation byte can never be a lead here.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t cp = length == 1   ? lead
                  : length == 2 ? lead & 0x1f
                  : length == 3 ? lead & 0x0f
                                : lead & 0x07;
    for (std::size_t i = 1; i < length; ++i)
      cp = cp << 6 | (p[i] & 0x3f);
    append_utf16(out, cp);
    p += length;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  // Every unit produces at least one byte, so the size of text is a lower bound for the output.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
        text[i + 1] <= 0xdfff) {
      // Example: the units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      append_utf8(out, 0x10000 + ((char32_t{unit} - 0xd800) << 10) + (text[i + 1] - 0xdc00));
      ++i;
    } else if (unit >= 0xd800 && unit <= 0xdfff) {
      append_utf8(out, 0xfffd);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::u16string_view until_zero_unit(std::u16string_view units) {
  return units.substr(0, units.find(u'\0'));
}

core::Bytes utf16le_bytes(std::u16string_view units) {
  core::Bytes out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

std::u16string utf16le_units(std::span<const std::uint8_t> bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // The loop needs two bytes per unit, so a final odd byte is never read.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  }
  return units;
}

}  // namespace qx::core
