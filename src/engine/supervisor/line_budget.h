#pragma once

// Which of the log lines that others can cause at will reach the log, window by window. Each
// source (an address) has a few lines of each kind per window; beyond them its lines are only
// counted. All sources together have a bound, of which a share is kept for the first line of
// each source, so that many sources that repeat themselves cannot hide one more. The counts of
// a window that left lines out make its summary, which names the busiest sources and kinds.
// Not locked: its owner serialises the calls.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qx::engine {

struct LogBudgetLimits {
  std::chrono::milliseconds window{60'000};
  // Lines of one kind from one source per window.
  std::size_t per_source = 5;
  // Lines of all sources together per window, notices included.
  std::size_t total = 100;
  // Of these, the lines beyond each source's first; the rest of the total is kept for the
  // first line of every further source.
  std::size_t repeats = 50;
  // Source-and-kind pairs counted per window; a newcomer beyond them is only counted.
  std::size_t sources = 1024;
};

class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;
  using Counts = std::vector<std::pair<std::string, std::size_t>>;

  // What becomes of one line.
  enum class Take {
    Line,           // it is written
    SourceNotice,   // left out; one line says that the source's further lines of the kind are
                    // only counted
    RepeatsNotice,  // left out; one line says that only first lines of further sources follow
    TotalNotice,    // left out; one line says that everything further is only counted
    LeaveOut,       // left out and counted
  };

  // What a window left out.
  struct Summary {
    std::size_t left_out = 0;
    std::size_t sources = 0;    // sources with lines left out
    bool more_sources = false;  // and further ones beyond what is counted per window
    Counts busiest_sources;     // at most kBusiest, the most first
    Counts busiest_kinds;
  };
  static constexpr std::size_t kBusiest = 3;

  explicit LineBudget(LogBudgetLimits limits) : limits_(limits) {}

  const LogBudgetLimits& limits() const { return limits_; }

  // Ends the open window if it ended before now, giving its summary when it left lines out.
  std::optional<Summary> roll(Clock::time_point now);
  // Ends the open window now, giving its summary when it left lines out.
  std::optional<Summary> close();
  // Decides on one line of kind from source, opening a window if none is open.
  Take take(std::string_view source, std::string_view kind, Clock::time_point now);
  // When the open window ends, while it has left lines out: its summary is then due.
  std::optional<Clock::time_point> summary_due() const;

 private:
  Take leave_out(std::string_view source, std::string_view kind, Take take = Take::LeaveOut);

  const LogBudgetLimits limits_;
  std::optional<Clock::time_point> window_start_;
  std::map<std::string, std::size_t, std::less<>> counts_;  // lines by source and kind
  std::set<std::string, std::less<>> written_sources_;      // sources with a line written
  std::size_t written_ = 0;
  std::size_t repeats_ = 0;
  bool repeats_noted_ = false;
  bool total_noted_ = false;
  std::size_t left_out_ = 0;
  std::map<std::string, std::size_t, std::less<>> left_out_sources_;
  bool more_sources_ = false;
  std::map<std::string, std::size_t, std::less<>> left_out_kinds_;
};

// "a (3), b (1)": names with their counts, for the summaries.
std::string counts_text(const LineBudget::Counts& counts);

}  // namespace qx::engine
