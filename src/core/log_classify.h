#pragma once

// The log view's reading of a line: lines carry no category or level, so both are derived from
// words in the text.

#include <cstdint>
#include <string_view>

namespace qx::core {

enum class LogCategory : std::uint8_t {
  Relay,
  Update,
  Pairing,
  Permission,
  Account,
  Session,
  Engine,
  System
};
enum class LogLevel : std::uint8_t { Error, Warn, Info };

LogCategory log_category(std::string_view line);
LogLevel log_level(std::string_view line);

// "relay", "update", ... "system"; "error", "warn", "info".
std::string_view log_category_text(LogCategory category);
std::string_view log_level_text(LogLevel level);

}  // namespace qx::core
