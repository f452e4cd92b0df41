/*
 * Writes refusal lines through a LineBudget under one mutex: write first rolls the window, then
 * writes the line, a notice or nothing, as the budget decides. A watcher thread, started by the
 * first write not logged as-is, writes each summary when its window ends. The destructor stops the
 * watcher and summarises the last window.
 */
#include "engine/supervisor/refusal_log.h"

#include <fmt/format.h>

#include <system_error>

#include "core/engine_log.h"

namespace qx::engine {

RefusalLog::RefusalLog(std::filesystem::path log_folder, RefusalLogLimits limits)
    : folder_(std::move(log_folder)), budget_(limits) {}

RefusalLog::~RefusalLog() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
  std::lock_guard lock(mu_);
  // With the watcher joined, only this call touches the budget now.
  summarise(budget_.close());
}

void RefusalLog::append(std::string_view text) const {
  core::append_engine_log(folder_, text);
}

void RefusalLog::summarise(const std::optional<LineBudget::Summary>& summary) const {
  if (!summary) return;
  const std::size_t sources = summary->sources;
  append(fmt::format(
      "inbound refusals: {} more lines from {}{} address{} were left out of the log in the "
      "last {} s; the most from {}",
      summary->left_out, summary->more_sources ? "at least " : "", sources,
      sources == 1 ? "" : "es",
      std::chrono::duration_cast<std::chrono::seconds>(budget_.limits().window).count(),
      counts_text(summary->busiest_sources)));
}

void RefusalLog::watch(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto due = budget_.summary_due();
    if (!due) {
      // No window is leaving lines out, so this sleeps until a write makes a summary due or a stop
      // is requested.
      window_left_out_.wait(lock, stop, [&] { return budget_.summary_due().has_value(); });
    } else if (!window_left_out_.wait_until(lock, stop, *due, [] { return false; })) {
      summarise(budget_.roll(Clock::now()));
    }
  }
}

void RefusalLog::write(std::string_view source, std::string_view kind, std::string_view line,
                       Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Rolling first summarises a window that ended before now, so that summary comes before this
  // line in the log.
  summarise(budget_.roll(now));
  switch (budget_.take(source, kind, now)) {
    case LineBudget::Take::Line:
      return append(line);
    case LineBudget::Take::SourceNotice:
      append(fmt::format("inbound refusals from {} ({}): further ones are counted, not logged",
                         source, kind));
      break;
    case LineBudget::Take::RepeatsNotice:
      append(
          "inbound refusals: too many; each further address has its first line logged, the "
          "rest are counted");
      break;
    case LineBudget::Take::TotalNotice:
      append("inbound refusals: too many; further ones are counted, not logged");
      break;
    case LineBudget::Take::LeaveOut:
      break;
  }
  if (!watcher_.joinable()) {
    try {
      watcher_ = std::jthread([this](std::stop_token stop) { watch(std::move(stop)); });
    } catch (const std::system_error&) {
      // Without a thread the summary waits for the next line after the window, or the end.
    }
  }
  // Wakes a watcher that waits for a summary to become due; one that waits for a deadline keeps
  // waiting.
  window_left_out_.notify_all();
}

}  // namespace qx::engine
