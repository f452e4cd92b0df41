#pragma once

// The log lines about connections that never authenticated, kept in proportion. Anybody who
// reaches the peer port can make the engine refuse a connection, and one line per refusal
// would let a flood of wrong logins rotate every earlier line out of the log. So each address
// has a few lines of each kind per window; beyond them refusals are only counted, one line
// says so, and a summary of what was left out opens the next window. All addresses together
// have a bound of their own, for a flood from many addresses.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace qx::engine {

struct RefusalLogLimits {
  std::chrono::milliseconds window{60'000};
  // Lines of one kind from one address per window.
  std::size_t per_source = 5;
  // Lines of all addresses together per window.
  std::size_t total = 100;
  // Address-and-kind pairs counted per window; a newcomer beyond them is only counted.
  std::size_t sources = 1024;
};

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  RefusalLog(std::filesystem::path log_folder, RefusalLogLimits limits = {});
  // Writes the summary of a window that left lines out.
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Logs line about a refused connection from source (its IP text, without the port), unless
  // the share of source for this kind of refusal, or of everybody, is used up in this window.
  void write(std::string_view source, std::string_view kind, std::string_view line) {
    write(source, kind, line, Clock::now());
  }
  void write(std::string_view source, std::string_view kind, std::string_view line,
             Clock::time_point now);

 private:
  void append(std::string_view text) const;
  // The line that tells what the window that ends left out; none when it left nothing out.
  void close_window();

  const std::filesystem::path folder_;
  const RefusalLogLimits limits_;
  std::mutex mu_;
  Clock::time_point window_start_{};
  bool window_open_ = false;
  std::map<std::string, std::size_t, std::less<>> counts_;  // by address and kind
  std::size_t written_ = 0;
  std::size_t left_out_ = 0;
  std::set<std::string, std::less<>> left_out_sources_;  // addresses with lines left out
};

}  // namespace qx::engine
