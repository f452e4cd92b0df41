/*
 * Serves the logs page from the engine log in the config folder. read_logs_json reads the whole
 * log and drops all of it when it is not valid UTF-8. It then splits the text into non-blank lines
 * and emits the last few as entries, each split by parse_log_line into a time stamp and text and
 * tagged by the core log classifiers. export_logs copies the log beside itself under a name built
 * from the given seconds, and reports a missing log apart from other read failures.
 */
#include "shell/log_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/engine_log.h"
#include "core/log_classify.h"
#include "core/path_text.h"
#include "core/private_file.h"
#include "core/utf8.h"
#include "core/white_space.h"
#include "shell/replies.h"

namespace qx::shell {
namespace {

// The log as it stands, only when it is a regular file: a FIFO planted in its place must not
// block the command, nor a huge file fill the memory.
std::string read_whole_file(const std::filesystem::path& path) {
  // Any read error gives an empty text, so the page sees an empty log rather than an error.
  return core::read_text_file(path).value_or(std::string{});
}

// Only the front is cut: the trimmed view's start marks where the text begins, so trailing white
// space stays; an all-blank text gives an empty view.
std::string_view without_leading_white_space(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return {};
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

bool is_blank(std::string_view line) {
  return core::trim_white_space(line).empty();
}

}  // namespace

// Example: "[+42]  started" gives ts 42 and text "started". A stamp that is not all digits after
// one optional '+', that overflows uint64 or that is "[]" leaves the whole line as text with ts 0.
LogEntry parse_log_line(std::string_view line) {
  if (line.size() >= 3 && line.front() == '[') {
    const std::size_t close = line.find(']');
    if (close != std::string_view::npos && close >= 2) {
      std::string_view digits = line.substr(1, close - 1);
      if (digits.front() == '+') digits.remove_prefix(1);
      std::uint64_t ts = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ts);
      // close >= 2 leaves at least one character between the brackets, but "[+]" still leaves
      // digits empty after the '+' is removed; from_chars must also consume every digit.
      if (!digits.empty() && ec == std::errc{} && end == digits.data() + digits.size()) {
        return {ts, without_leading_white_space(line.substr(close + 1))};
      }
    }
  }
  return {0, line};
}

std::string read_logs_json(const std::filesystem::path& config_folder,
                           std::optional<std::uint64_t> limit) {
  // Example: no limit gives 500, 0 gives 1 and 5000 gives 2000.
  const std::uint64_t wanted =
      std::clamp<std::uint64_t>(limit.value_or(kReadLogsDefaultLimit), 1, kReadLogsMaxLimit);
  const std::filesystem::path path = core::engine_log_path(config_folder);
  std::string text = read_whole_file(path);
  // Invalid UTF-8 anywhere blanks the whole log, not just the bad lines.
  if (!core::is_valid_utf8(text)) text.clear();

  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // The lines are views into text, which must outlive them; a last line without '\n' is kept too.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!is_blank(line)) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  // total counts every non-blank line, not only those returned.
  std::string out = fmt::format(R"({{"path":"{}","total":{},"entries":[)",
                                json_escape_string(core::path_text(path)), lines.size());
  // Example: 10 lines with wanted 500 give first 0; 3000 lines with wanted 2000 give first 1000.
  const std::size_t first = lines.size() - std::min<std::size_t>(lines.size(), wanted);
  for (std::size_t i = first; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // This strips the '\r' that CRLF line ends leave behind.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
      line.remove_suffix(1);
    const LogEntry entry = parse_log_line(line);
    if (i != first) out += ',';
    fmt::format_to(
        std::back_inserter(out), R"({{"ts":{},"category":"{}","level":"{}","text":"{}"}})",
        entry.ts, core::log_category_text(core::log_category(entry.text)),
        core::log_level_text(core::log_level(entry.text)), json_escape_string(entry.text));
  }
  out += "]}";
  return out;
}

std::expected<std::filesystem::path, std::string> export_logs(
    const std::filesystem::path& config_folder, std::int64_t unix_seconds) {
  const std::filesystem::path log = core::engine_log_path(config_folder);
  const auto text = core::read_text_file(log);
  // A missing log gets its own message; any other read error carries the system's text.
  if (!text && text.error() == std::errc::no_such_file_or_directory) {
    return std::unexpected(std::string("引擎日志尚不存在（引擎还没有写过日志）"));
  }
  if (!text) return std::unexpected(fmt::format("导出失败：{}", text.error().message()));
  // Written as a new file renamed into place: a link planted under the copy's name is replaced,
  // never followed.
  const std::filesystem::path copy =
      log.parent_path() / fmt::format("engine-export-{}.log", unix_seconds);
  if (auto written = core::write_text_file(copy, *text); !written) {
    return std::unexpected(fmt::format("导出失败：{}", written.error().message()));
  }
  return copy;
}

}  // namespace qx::shell
