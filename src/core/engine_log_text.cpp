/*
 * Builds the engine log's file paths under the configuration folder's logs directory and its
 * one-line entries. engine_log_line runs the message through sanitize_log_text so that control
 * characters cannot break the line layout, then caps its byte length at a character boundary.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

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
      // The C1 controls are the two-byte sequences 0xc2 0x80 to 0xc2 0x9f. Skipping the second
      // byte replaces the whole pair with a single '?'.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string log_excerpt(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every byte that does not continue a sequence starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    // Only lead bytes are counted, so the cut falls before a whole character. With max_chars 2,
    // "añb" returns "añ…".
    if (chars == max_chars) return fmt::format("{}…", text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

std::string engine_log_line(std::string_view text) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds =
      std::max<long long>(0, std::chrono::floor<std::chrono::seconds>(now).count());
  std::string clean = sanitize_log_text(text);
  if (clean.size() > kEngineLogMaxLineBytes) {
    std::size_t cut = kEngineLogMaxLineBytes;
    // Backs off continuation bytes so the cut lands on a lead byte. clean[cut] is in range because
    // size exceeds the limit.
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xc0) == 0x80)
      --cut;
    clean.resize(cut);
    clean += "…";
  }
  return fmt::format("[{}] {}\n", seconds, clean);
}

}  // namespace qx::core
