/*
 * Applies the outside-data bounds: ids are checked, names are cut, unknown OS names are replaced
 * and screen sizes are checked.
 */
#include "core/record_bounds.h"

#include "core/os_kind.h"

namespace qx::core {

bool is_bounded_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxOutsideIdBytes;
}

std::string bounded_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // With max 4 on "ab€" (bytes 61 62 E2 82 AC), text[4] and text[3] are continuation bytes, so end
  // stops at 2 and gives "ab".
  std::size_t end = max_bytes;
  // Step back over continuation bytes (10xxxxxx) to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return std::string(text.substr(0, end));
}

std::string known_os_or_windows(std::string_view os) {
  return parse_os_kind(os) ? std::string(os) : std::string(os_kind_text(OsKind::Windows));
}

std::optional<Resolution> bounded_screen_size(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxScreenSide || height > kMaxScreenSide) {
    return std::nullopt;
  }
  return Resolution{width, height};
}

}  // namespace qx::core
