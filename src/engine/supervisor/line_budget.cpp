/*
 * Decides line by line which log lines that others can provoke get written, and keeps the tallies
 * for a window's summary. take opens a window on its first call and passes each line through the
 * per-kind, repeats and total limits; leave_out counts what is dropped. roll or close ends the
 * window, turns the left-out tallies into a summary and clears every counter, so the next take
 * opens a fresh window at its own time.
 */
#include "engine/supervisor/line_budget.h"

#include <fmt/format.h>

#include <algorithm>

namespace qx::engine {
namespace {

using Tally = std::map<std::string, std::size_t, std::less<>>;

// Counts one more for name, unless the tally is full and does not know it yet.
bool count_in(Tally& tally, std::string_view name, std::size_t limit) {
  if (auto it = tally.find(name); it != tally.end()) {
    ++it->second;
    return true;
  }
  if (tally.size() >= limit) return false;
  tally.emplace(name, 1);
  return true;
}

// The names with the highest counts, the highest first; equal counts by name.
LineBudget::Counts busiest(const Tally& tally) {
  LineBudget::Counts all(tally.begin(), tally.end());
  const std::size_t n = std::min(LineBudget::kBusiest, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](const auto& a, const auto& b) {
                      // Ties on count go to the smaller name. For a 2, b 5, c 2, d 1 the result is
                      // b (5), a (2), c (2).
                      return a.second != b.second ? a.second > b.second : a.first < b.first;
                    });
  all.resize(n);
  return all;
}

}  // namespace

std::optional<LineBudget::Summary> LineBudget::roll(Clock::time_point now) {
  // The window is measured from the time of its first take, not from any fixed clock boundary.
  if (!window_start_ || now - *window_start_ < limits_.window) return std::nullopt;
  return close();
}

std::optional<LineBudget::Summary> LineBudget::close() {
  std::optional<Summary> summary;
  if (left_out_ > 0) {
    summary = Summary{left_out_, left_out_sources_.size(), more_sources_,
                      busiest(left_out_sources_), busiest(left_out_kinds_)};
  }
  window_start_.reset();
  counts_.clear();
  written_sources_.clear();
  written_ = 0;
  repeats_ = 0;
  repeats_noted_ = false;
  total_noted_ = false;
  left_out_ = 0;
  left_out_sources_.clear();
  more_sources_ = false;
  left_out_kinds_.clear();
  return summary;
}

std::optional<LineBudget::Clock::time_point> LineBudget::summary_due() const {
  if (!window_start_ || left_out_ == 0) return std::nullopt;
  return *window_start_ + limits_.window;
}

LineBudget::Take LineBudget::leave_out(std::string_view source, std::string_view kind, Take take) {
  ++left_out_;
  if (!count_in(left_out_sources_, source, limits_.sources)) more_sources_ = true;
  (void)count_in(left_out_kinds_, kind, limits_.sources);
  return take;
}

LineBudget::Take LineBudget::take(std::string_view source, std::string_view kind,
                                  Clock::time_point now) {
  if (!window_start_) window_start_ = now;
  // A notice is written once per window, in place of the line that first runs out of room.
  const auto notice = [&](bool& noted, Take take) {
    if (noted) return leave_out(source, kind);
    noted = true;
    ++written_;
    return leave_out(source, kind, take);
  };

  std::string key(source);
  // The NUL separator keeps source "ab" with kind "c" apart from source "a" with kind "bc".
  key += '\0';
  key += kind;
  auto count = counts_.find(key);
  if (count == counts_.end()) {
    // Once the map holds limits_.sources pairs, a new pair is dropped at once and takes no place
    // among the written lines.
    if (counts_.size() >= limits_.sources) return leave_out(source, kind);
    count = counts_.emplace(std::move(key), 0).first;
  }
  // The count rises even for lines later left out, so nth is this line's place among all of this
  // pair's lines in the window.
  const std::size_t nth = ++count->second;
  // The total counts its own notice: the notice takes the total's last place.
  if (written_ + 1 >= limits_.total) return notice(total_noted_, Take::TotalNotice);
  // A source's first written line is not counted as a repeat and passes regardless of the repeats
  // limit.
  if (!written_sources_.contains(source)) {
    written_sources_.emplace(source);
    ++written_;
    return Take::Line;
  }
  if (repeats_ >= limits_.repeats) return notice(repeats_noted_, Take::RepeatsNotice);
  if (nth > limits_.per_source + 1) return leave_out(source, kind);
  ++written_;
  ++repeats_;
  if (nth == limits_.per_source + 1) return leave_out(source, kind, Take::SourceNotice);
  return Take::Line;
}

std::string counts_text(const LineBudget::Counts& counts) {
  std::string text;
  for (const auto& [name, n] : counts) {
    if (!text.empty()) text += ", ";
    text += fmt::format("{} ({})", name, n);
  }
  return text;
}

}  // namespace qx::engine
