/*
 * Implements SessionLog. Each write rolls the budget's window, asks the budget what to do with the
 * line, and appends either the line or a notice to the engine log, all under one mutex so lines
 * from any thread are counted in one order.
 */
#include "engine/controlled/session_log.h"

#include <fmt/format.h>

#include "core/engine_log.h"

namespace qx::engine {

SessionLog::SessionLog(std::filesystem::path log_folder, LogBudgetLimits limits, std::uint64_t gen)
    : folder_(std::move(log_folder)), gen_(gen), budget_(limits) {}

// Writes nothing when the budget has nothing to report; the window length is given in whole
// seconds.
void SessionLog::summarise(const std::optional<LineBudget::Summary>& summary) const {
  if (!summary) return;
  core::append_engine_log(
      folder_,
      fmt::format("session gen {}: {} more lines were left out of the log in the last {} s: {}",
                  gen_, summary->left_out,
                  std::chrono::duration_cast<std::chrono::seconds>(budget_.limits().window).count(),
                  counts_text(summary->busiest_kinds)));
}

void SessionLog::write(std::string_view kind, std::string_view cause, std::string_view line) {
  // The time is taken before the lock, and the ended window is summed up before this line is
  // counted, so its summary comes before the new window's lines.
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  summarise(budget_.roll(now));
  // A session has one controlling machine: its causes take the budget's place of sources, so
  // each cause has its first line beside the repeats of others.
  switch (budget_.take(fmt::format("{}\n{}", kind, cause), kind, now)) {
    case LineBudget::Take::Line:
      return core::append_engine_log(folder_, line);
    case LineBudget::Take::SourceNotice:
      return core::append_engine_log(
          folder_,
          fmt::format("session gen {}: further {} of the same cause are counted, not logged", gen_,
                      kind));
    case LineBudget::Take::RepeatsNotice:
      // Causes beyond those a window counts have no line at all: the notice says so.
      return core::append_engine_log(
          folder_, fmt::format("session gen {}: too many repeated lines; only the first line of "
                               "each new cause is logged, for at most {} causes in the window; "
                               "the rest are counted",
                               gen_, budget_.limits().sources));
    case LineBudget::Take::TotalNotice:
      return core::append_engine_log(
          folder_,
          fmt::format("session gen {}: too many lines; further ones are counted, not logged",
                      gen_));
    // Past every notice the line is only counted, and it shows up in the next summary.
    case LineBudget::Take::LeaveOut:
      return;
  }
}

void SessionLog::roll() {
  const auto now = Clock::now();
  std::lock_guard lock(mu_);
  summarise(budget_.roll(now));
}

void SessionLog::close() {
  std::lock_guard lock(mu_);
  summarise(budget_.close());
}

}  // namespace qx::engine
