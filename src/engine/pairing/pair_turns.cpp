#include "engine/pairing/pair_turns.h"

#include <algorithm>

namespace qx::engine {

void PairTurns::forget_stale(Clock::time_point now) {
  std::erase_if(queue_, [&](const Waiting& w) { return now - w.asked >= limits_.hold; });
  // Those waiting have the grace after a seen request frees the slot to claim it; then it goes
  // to whoever asks first. Places alone, however many and however often asked from, keep nobody
  // out for longer: only a pending request does, and that shows its prompt.
  if (!holder_ && freed_ + limits_.grace <= now) queue_.clear();
  // While nobody waits, a past turn matters only for the cooldown.
  if (queue_.empty()) {
    std::erase_if(turns_, [&](const auto& turn) { return now - turn.second >= limits_.cooldown; });
  }
}

PairTurns::Answer PairTurns::ask(const std::string& ip, Clock::time_point now) {
  forget_stale(now);
  if (holder_ && holder_->ip == ip) return Answer::AlreadyPending;
  if (const auto turn = turns_.find(ip);
      turn != turns_.end() && now - turn->second < limits_.cooldown) {
    return Answer::CoolingDown;
  }
  if (!queue_.empty() && queue_.front().ip != ip) {
    turn_away(ip, now);
    return Answer::OthersFirst;
  }
  return Answer::MayTake;
}

void PairTurns::turn_away(const std::string& ip, Clock::time_point now) {
  if (holder_ && holder_->ip == ip) return;
  const auto queued = std::ranges::find(queue_, ip, &Waiting::ip);
  if (queued != queue_.end()) {
    queued->asked = now;
    return;
  }
  const auto turn = turns_.find(ip);
  const Clock::time_point rank = turn != turns_.end() ? turn->second : Clock::time_point::min();
  const auto behind = [&] { return std::ranges::upper_bound(queue_, rank, {}, &Waiting::rank); };
  if (queue_.size() >= limits_.queue) {
    // A full queue makes room only for one that ranks before its last.
    if (behind() == queue_.end()) return;
    queue_.pop_back();
  }
  queue_.insert(behind(), Waiting{ip, now, rank, places_made_++});
}

void PairTurns::take(const std::string& ip, Clock::time_point now) {
  holder_ = Holder{ip, now, places_made_};
  std::erase_if(queue_, [&](const Waiting& w) { return w.ip == ip; });
}

void PairTurns::end(const std::string& ip, Clock::time_point now, Ending ending) {
  if (holder_ && holder_->ip == ip) {
    if (ending != Ending::Unanswered || now - holder_->since >= limits_.seen) {
      freed_ = now;
    } else {
      // Hardly on the screen: the places made while it was pending go with it, and whatever
      // claim ran before it runs on. A place that one of them pushed out of a full queue does
      // not come back.
      const std::uint64_t first = holder_->first_place;
      std::erase_if(queue_, [&](const Waiting& w) { return w.number >= first; });
    }
    holder_.reset();
  }
  if (ending == Ending::Accepted) return;
  turns_[ip] = now;
  while (turns_.size() > limits_.remembered) {
    turns_.erase(std::ranges::min_element(turns_, {}, [](const auto& t) { return t.second; }));
  }
}

std::optional<std::string> PairTurns::holder() const {
  if (!holder_) return std::nullopt;
  return holder_->ip;
}

}  // namespace qx::engine
