/*
 * Trims white space from UTF-8 text by code point. The text is decoded leniently: no validation is
 * done, and a sequence cut off by the end of the text is clipped to the bytes left. is_white_space
 * tests single code points. trim_white_space drops leading characters and then hands the rest to
 * trim_trailing_white_space, which finds each last character by stepping back over continuation
 * bytes. Results are views into the caller's text.
 */
#include "core/white_space.h"

#include <algorithm>
#include <optional>

namespace qx::core {
namespace {

struct Decoded {
  char32_t cp;
  std::size_t length;
};

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // Any lead that is neither 110xxxxx nor 1110xxxx, including a stray continuation byte, is
  // treated as a four-byte lead.
  if ((lead >> 5) == 0x06) return 2;
  if ((lead >> 4) == 0x0E) return 3;
  return 4;
}

Decoded decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // Clipping to the bytes left keeps a truncated sequence from reading past the end; kLeadMask is
  // indexed by that clipped length.
  const std::size_t length = std::min(sequence_length(lead), text.size() - at);
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = lead & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return {cp, length};
}

// The start of the last character of text.
std::size_t last_start(std::string_view text) {
  std::size_t at = text.size() - 1;
  // The loop stops at index 0 even if that byte is a continuation byte, so the result always lies
  // inside the text.
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
    --at;
  return at;
}

}  // namespace

bool is_white_space(char32_t cp) {
  // Covers tab through carriage return, space, next line, no-break space, the ogham space mark,
  // the spaces U+2000 to U+200A, the line and paragraph separators, the narrow no-break space, the
  // medium mathematical space and the ideographic space.
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Decoded first = decode_at(text, 0);
    if (!is_white_space(first.cp)) break;
    text.remove_prefix(first.length);
  }
  return trim_trailing_white_space(text);
}

std::string_view trim_trailing_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t at = last_start(text);
    if (!is_white_space(decode_at(text, at).cp)) break;
    // Removes the whole last character, however many bytes it has.
    text.remove_suffix(text.size() - at);
  }
  return text;
}

}  // namespace qx::core
