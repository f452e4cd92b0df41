#include "engine/supervisor/refusal_log.h"

#include <fmt/format.h>

#include "core/engine_log.h"

namespace qx::engine {

RefusalLog::RefusalLog(std::filesystem::path log_folder, RefusalLogLimits limits)
    : folder_(std::move(log_folder)), limits_(limits) {}

RefusalLog::~RefusalLog() {
  std::lock_guard lock(mu_);
  close_window();
}

void RefusalLog::append(std::string_view text) const {
  core::append_engine_log(folder_, text);
}

void RefusalLog::close_window() {
  if (left_out_ > 0) {
    const std::size_t sources = left_out_sources_.size();
    append(fmt::format(
        "inbound refusals: {} more lines from {}{} address{} were left out of the log in the "
        "last {} s",
        left_out_, sources >= limits_.sources ? "at least " : "", sources, sources == 1 ? "" : "es",
        std::chrono::duration_cast<std::chrono::seconds>(limits_.window).count()));
  }
  counts_.clear();
  left_out_sources_.clear();
  written_ = 0;
  left_out_ = 0;
  window_open_ = false;
}

void RefusalLog::write(std::string_view source, std::string_view kind, std::string_view line,
                       Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (window_open_ && now - window_start_ >= limits_.window) close_window();
  if (!window_open_) {
    window_open_ = true;
    window_start_ = now;
  }
  const auto leave_out = [&] {
    ++left_out_;
    if (left_out_sources_.size() < limits_.sources) left_out_sources_.emplace(source);
  };

  const std::string key = fmt::format("{} {}", source, kind);
  auto count = counts_.find(key);
  if (count == counts_.end()) {
    if (counts_.size() >= limits_.sources) return leave_out();
    count = counts_.emplace(key, 0).first;
  }
  const std::size_t nth = ++count->second;
  if (written_ > limits_.total) return leave_out();
  if (written_ == limits_.total) {
    ++written_;
    append("inbound refusals: too many; further ones are counted, not logged");
    return leave_out();
  }
  if (nth <= limits_.per_source) {
    ++written_;
    return append(line);
  }
  if (nth == limits_.per_source + 1) {
    ++written_;
    append(fmt::format("inbound refusals from {} ({}): further ones are counted, not logged",
                       source, kind));
  }
  leave_out();
}

}  // namespace qx::engine
