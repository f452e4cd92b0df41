/*
 * Validates, encodes and repairs UTF-8. is_valid_utf8 accepts only shortest-form sequences of code
 * points up to U+10FFFF that are not surrogates, with a fast path for ASCII runs. lossy_utf8
 * applies the same limits byte by byte and replaces each bad stretch with U+FFFD. Both write code
 * points through append_utf8.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace qx::core {

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // ASCII runs are the common case: step over eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    char32_t cp;
    // Lead bytes C0 and C1 could only encode values below 0x80, which are overlong forms, so they
    // fall through to rejection with F5 to FF and stray continuation bytes.
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      cp = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      cp = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = cp << 6 | (p[i] & 0x3f);
    }
    // Example: E0 80 80 decodes to 0, which is below 0x800, so it is rejected as overlong.
    if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000)) return false;
    // Example: ED A0 80 decodes to 0xD800, a surrogate; F4 90 80 80 decodes to 0x110000, which is
    // beyond the range.
    if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
    p += length;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    std::size_t need = 0;
    // lo and hi bound the next continuation byte. The lead-specific narrowing on the first
    // continuation catches overlong forms, surrogates and values beyond U+10FFFF at that byte.
    std::uint8_t lo = 0x80, hi = 0xbf;
    char32_t cp = 0;
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      need = 1, cp = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      need = 2, cp = lead & 0x0f;
      if (lead == 0xe0) lo = 0xa0;
      if (lead == 0xed) hi = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      need = 3, cp = lead & 0x07;
      if (lead == 0xf0) lo = 0x90;
      if (lead == 0xf4) hi = 0x8f;
    } else {
      append_utf8(out, 0xfffd);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= bytes.size() || bytes[j] < lo || bytes[j] > hi) break;
      cp = cp << 6 | (bytes[j] & 0x3f);
      // After the first continuation byte any value from 80 to BF is allowed.
      lo = 0x80, hi = 0xbf;
    }
    // An early stop emits one U+FFFD for the valid prefix, and i then resumes at the offending
    // byte. Example: E2 82 41 gives U+FFFD then 'A'; ED A0 gives two U+FFFD, because A0 is above
    // ED's limit and then has no lead of its own.
    append_utf8(out, j - i == need + 1 ? cp : char32_t{0xfffd});
    i = j;
  }
  return out;
}

}  // namespace qx::core
