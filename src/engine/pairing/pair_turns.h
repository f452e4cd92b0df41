#pragma once

// Whose turn the one slot for LAN pairing requests is. A requester that finds the slot taken
// is answered busy and waits in a short queue; once the slot is free, those waiting go first,
// in order, for a short grace, after which the queue is gone and the slot goes to whoever asks
// first: nobody is answered busy for long while nothing is pending, and places that nobody
// claims keep nobody out. Those that have not had a turn wait before those that have, first
// come first, so a neighbour that asks again from one address after another cannot keep a
// requester it turned away from its turn: it only queues behind it. An address whose request
// ended without a pairing is answered busy for a cooldown, queue or not. Not locked: its owner
// serialises the calls.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace qx::engine {

class PairTurns {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::chrono::milliseconds cooldown;
    // While the slot is taken, how long a requester keeps its place after it last asked.
    std::chrono::milliseconds hold;
    // Once the slot is free, how long those waiting have to claim it.
    std::chrono::milliseconds grace;
    std::size_t queue = 16;
    // Addresses whose last turn is remembered; the oldest turn is forgotten first.
    std::size_t remembered = 256;
  };

  enum class Answer {
    MayTake,      // the request takes the slot if it is free (else turn_away)
    CoolingDown,  // the address had its turn moments ago
    OthersFirst,  // others were turned away before it and wait; it waits behind them
  };

  explicit PairTurns(Limits limits) : limits_(limits) {}

  Answer ask(const std::string& ip, Clock::time_point now);
  // The slot was taken: ip waits for its turn (unless it holds the slot itself).
  void turn_away(const std::string& ip, Clock::time_point now);
  // ip's request holds the slot.
  void take(const std::string& ip);
  // The request that holds the slot let it go; a turn that ended without a pairing counts.
  void end(const std::string& ip, Clock::time_point now, bool paired);

  std::size_t waiting() const { return queue_.size(); }

 private:
  struct Waiting {
    std::string ip;
    Clock::time_point asked;  // when it last asked
    Clock::time_point rank;   // the end of its last turn; the earliest time when it had none
  };

  void forget_stale(Clock::time_point now);
  // ip waits for its turn: a place at the back of those of its rank, or fresh for its old one.
  void queue(const std::string& ip, Clock::time_point now);

  Limits limits_;
  std::optional<std::string> holder_;
  // When the holder last let the slot go.
  Clock::time_point freed_ = Clock::time_point::min();
  std::deque<Waiting> queue_;                       // by rank, then first come
  std::map<std::string, Clock::time_point> turns_;  // the end of each address's last turn
};

}  // namespace qx::engine
