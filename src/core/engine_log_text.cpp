#include <fmt/format.h>

#include "core/engine_log.h"

namespace qx::core {

std::filesystem::path engine_log_path(const std::filesystem::path& config_folder) {
  return config_folder / "logs" / "engine.log";
}

std::filesystem::path engine_log_copy_path(const std::filesystem::path& config_folder, int copy) {
  return config_folder / "logs" / fmt::format("engine.log.{}", copy);
}

std::string sanitize_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\n' || c == '\r') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += '?';  // U+0080 to U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace qx::core
