#pragma once

// The program's one log: "engine.log" in the "logs" folder of the configuration folder, one
// line per event ("[<unix seconds>] <text>"), rotated into three older copies.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qx::core {

// A log larger than this many bytes is rotated before the next line is written.
inline constexpr std::uintmax_t kEngineLogMaxBytes = 5'242'879;
inline constexpr int kEngineLogCopies = 3;

std::filesystem::path engine_log_path(const std::filesystem::path& config_folder);
// engine.log.1 (newest) to engine.log.3 (oldest).
std::filesystem::path engine_log_copy_path(const std::filesystem::path& config_folder, int copy);

// Appends one line. Never reports anything: a log that cannot be written must not stop the
// caller. Writers in this and other processes keep their lines whole and rotate one at a time.
void append_engine_log(const std::filesystem::path& config_folder, std::string_view text);

// Text that came from outside (a peer's machine name, a reason it gave) is cut to this many
// characters in log lines, so that nobody can fill the log with a few large messages.
inline constexpr std::size_t kPeerTextLogChars = 200;
// No line is longer than this many bytes, whatever its text.
inline constexpr std::size_t kEngineLogMaxLineBytes = 8192;

// text cut after max_chars characters (UTF-8 code points), with "…" in place of the rest.
std::string log_excerpt(std::string_view text, std::size_t max_chars = kPeerTextLogChars);

// The text as it goes into the log: control characters (C0, DEL, C1) would break the one line
// per event or reach a terminal as commands, so tab, CR and LF become a blank, others '?'.
std::string sanitize_log_text(std::string_view text);

// One whole log line: "[unix seconds] text\n", the text sanitised and cut to the line limit.
std::string engine_log_line(std::string_view text);

}  // namespace qx::core
