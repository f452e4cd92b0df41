/*
 * Converts paths to and from UTF-8 text, whatever the platform's native path encoding.
 */
#include "core/path_text.h"

#include <cstdint>
#include <type_traits>

#include "core/utf16.h"
#include "core/utf8.h"

namespace qx::core {

std::string path_text(const std::filesystem::path& path) {
  const auto& native = path.native();
  if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
    // A wchar_t native string is read as UTF-16; byte paths need not be valid UTF-8, so they go
    // through lossy_utf8.
    return utf16_to_utf8({reinterpret_cast<const char16_t*>(native.data()), native.size()});
  } else {
    return lossy_utf8({reinterpret_cast<const std::uint8_t*>(native.data()), native.size()});
  }
}

std::filesystem::path path_from_text(std::string_view text) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace qx::core
