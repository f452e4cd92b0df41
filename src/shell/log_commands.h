#pragma once

// The logs page's two commands: the tail of the engine log as entries, and a copy of the log
// that the user can send on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qx::shell {

inline constexpr std::uint64_t kReadLogsDefaultLimit = 500;
inline constexpr std::uint64_t kReadLogsMaxLimit = 2000;

// One line of the log as the page shows it.
struct LogEntry {
  std::uint64_t ts = 0;  // the line's bracketed unix seconds; 0 when it has none
  std::string_view text;
};

// A line without its trailing line ends, split into its time stamp and text.
LogEntry parse_log_line(std::string_view line);

// {"path","total","entries":[{"ts","category","level","text"}...]} as compact JSON: the last
// `limit` non-blank lines (none given: 500; at least 1, at most 2000), oldest first. A log that
// is missing, unreadable or not UTF-8 reads as empty.
std::string read_logs_json(const std::filesystem::path& config_folder,
                           std::optional<std::uint64_t> limit);

// Copies the log to "engine-export-<unix seconds>.log" beside it and gives the copy's path,
// or the user's text of what went wrong.
std::expected<std::filesystem::path, std::string> export_logs(
    const std::filesystem::path& config_folder, std::int64_t unix_seconds);

}  // namespace qx::shell
