#pragma once

// The log lines about connections that never authenticated, and others that anybody who
// reaches the peer port can cause at will, kept in proportion. One line per refusal would let
// a flood of wrong logins rotate every earlier line out of the log, so a LineBudget decides
// which lines are written; the rest are counted, and a summary of what a window left out is
// written when the window ends, naming the addresses with the most.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "engine/supervisor/line_budget.h"

namespace qx::engine {

using RefusalLogLimits = LogBudgetLimits;

class RefusalLog {
 public:
  using Clock = LineBudget::Clock;

  RefusalLog(std::filesystem::path log_folder, RefusalLogLimits limits = {});
  // Writes the summary of a window that left lines out.
  ~RefusalLog();
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Logs line about a connection from source (its IP text, without the port), unless the
  // share of source for this kind of line, or of everybody, is used up in this window.
  void write(std::string_view source, std::string_view kind, std::string_view line) {
    write(source, kind, line, Clock::now());
  }
  void write(std::string_view source, std::string_view kind, std::string_view line,
             Clock::time_point now);

 private:
  void append(std::string_view text) const;
  void summarise(const std::optional<LineBudget::Summary>& summary) const;
  // Waits for the end of each window that left lines out and writes its summary; started with
  // the first such window, so that an engine nobody floods has no thread for it.
  void watch(std::stop_token stop);

  const std::filesystem::path folder_;
  std::mutex mu_;
  LineBudget budget_;
  std::condition_variable_any window_left_out_;
  std::jthread watcher_;
};

}  // namespace qx::engine
