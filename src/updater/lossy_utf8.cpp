/*
 * Copies text that is already valid UTF-8 as it is. Otherwise it walks the bytes, keeping each
 * complete valid sequence and replacing a bad or cut-off lead byte with U+FFFD, then moves on by
 * one byte.
 */
#include "updater/lossy_utf8.h"

#include "core/utf8.h"

namespace qx::updater {
namespace {

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xc0 and 0xc1 give 0, because they can only begin overlong forms.
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

}  // namespace

std::string to_lossy_utf8(std::string_view bytes) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  while (!bytes.empty()) {
    const std::size_t length = sequence_length(static_cast<unsigned char>(bytes.front()));
    // length <= bytes.size() catches a sequence cut off at the end of the text.
    if (length != 0 && length <= bytes.size() && core::is_valid_utf8(bytes.substr(0, length))) {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    } else {
      out += "\xef\xbf\xbd";
      bytes.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace qx::updater
