#pragma once

// The log lines that a controlling machine can cause with every frame of its session (an
// input the injector refuses, a frame this machine does not serve, a screen stream switched
// on and off), kept in proportion as refusals are: a few of each cause per window, the rest
// counted and summed up by kind when the window ends or the session does, so that one session
// cannot rotate the log away. Counting by cause rather than by kind lets the first line of a
// new fault through after many repeats of another; the causes counted per window are bounded,
// so a flood of different ones is not. The summary names kinds and counts only, never what a
// frame carried.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "engine/supervisor/line_budget.h"

namespace qx::engine {

// The kinds of a session's budgeted lines, as the notices and the summary name them.
namespace session_lines {
inline constexpr std::string_view kFailedInjections = "failed injections";
inline constexpr std::string_view kIgnoredFrames = "ignored frames";
inline constexpr std::string_view kScreenStream = "screen stream lines";
}  // namespace session_lines

class SessionLog {
 public:
  using Clock = LineBudget::Clock;

  SessionLog(std::filesystem::path log_folder, LogBudgetLimits limits, std::uint64_t gen);
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Logs line of kind unless its cause's share of this window is used up. The cause tells the
  // line's repeats from other lines of the kind: the frame's type and the error, say, never
  // what the frame carried. It is not written. Any thread.
  void write(std::string_view kind, std::string_view cause, std::string_view line);
  // Writes the summary of a window that ended; the session calls it on every round.
  void roll();
  // Writes the summary of the open window; the session calls it at its end.
  void close();

 private:
  void summarise(const std::optional<LineBudget::Summary>& summary) const;

  const std::filesystem::path folder_;
  const std::uint64_t gen_;
  std::mutex mu_;
  LineBudget budget_;
};

}  // namespace qx::engine
