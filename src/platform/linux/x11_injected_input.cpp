#include "platform/linux/x11_injected_input.h"

namespace qx::platform::x11 {

void InjectedInputLog::record(const InjectedInput& input) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= limit_) entries_.pop_front();
  entries_.push_back({input, Clock::now()});
}

template <typename Match>
std::optional<InjectedInput> InjectedInputLog::take_first(Match match) {
  std::lock_guard lock(mu_);
  const auto oldest = Clock::now() - keep_;
  while (!entries_.empty() && entries_.front().at < oldest)
    entries_.pop_front();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!match(it->input)) continue;
    const InjectedInput found = it->input;
    entries_.erase(it);
    return found;
  }
  return std::nullopt;
}

std::optional<InjectedInput> InjectedInputLog::take_motion(double x, double y) {
  return take_first([&](const InjectedInput& input) {
    return (input.kind == InjectedInput::Kind::MoveTo ||
            input.kind == InjectedInput::Kind::MoveBy) &&
           input.x == x && input.y == y;
  });
}

bool InjectedInputLog::take(InjectedInput::Kind kind, int detail, bool press) {
  return take_first([&](const InjectedInput& input) {
           return input.kind == kind && input.x == detail && input.press == press;
         })
      .has_value();
}

std::size_t InjectedInputLog::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace qx::platform::x11
