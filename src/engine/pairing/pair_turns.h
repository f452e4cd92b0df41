#pragma once

// Whose turn the one slot for LAN pairing requests is. A requester that finds the slot taken
// is answered busy and waits in a short queue; once a request that was seen ends, those waiting
// go first, in order, for a short grace, after which the queue is gone and the slot goes to
// whoever asks first: nobody is answered busy for long while nothing is pending, and places that
// nobody claims keep nobody out. A request the local user answered was seen, however soon the
// answer came; one nobody answered was seen only once it was on the screen long enough. A request
// that ends unseen gives the queue no claim: the places made while it was pending go with it,
// and a claim that ran before it runs on as it was. Those that have not had a turn wait before
// those that have, first come first, so a neighbour that asks again from addresses that had
// their turn only queues behind a requester that had none; a turn that was forgotten counts as
// none. An address whose request ended without a pairing is answered busy for a cooldown, queue
// or not.
// Not locked: its owner serialises the calls, and decides on the slot in the same step, so that
// the turns always know the request that holds it.

#include <chrono>
#include <cstddef>
#include <cstdint>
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
    // Once a seen request let the slot go, how long those waiting have to claim it.
    std::chrono::milliseconds grace;
    // How long a request must have held the slot to count as seen.
    std::chrono::milliseconds seen;
    std::size_t queue = 16;
    // Addresses whose last turn is remembered; the oldest turn is forgotten first.
    std::size_t remembered = 256;
  };

  enum class Answer {
    MayTake,         // the request takes the slot if it is free (else turn_away)
    CoolingDown,     // the address had its turn moments ago
    OthersFirst,     // others were turned away before it and wait; it waits behind them
    AlreadyPending,  // a request from the address holds the slot
  };

  // How the request that held the slot ended.
  enum class Ending {
    Accepted,    // by the local user: the address had its turn without a cooldown
    Declined,    // by the local user
    Unanswered,  // it ran out, or its sender hung up
  };

  explicit PairTurns(Limits limits) : limits_(limits) {}

  Answer ask(const std::string& ip, Clock::time_point now);
  // The slot was taken: ip waits for its turn, in a place at the back of those of its rank, or
  // fresh for its old one. The holder gets none: it has its turn.
  void turn_away(const std::string& ip, Clock::time_point now);
  // ip's request holds the slot from now.
  void take(const std::string& ip, Clock::time_point now);
  // The request that holds the slot let it go; a turn that was not accepted counts.
  void end(const std::string& ip, Clock::time_point now, Ending ending);

  std::size_t waiting() const { return queue_.size(); }
  // The address whose request holds the slot.
  std::optional<std::string> holder() const;

 private:
  struct Waiting {
    std::string ip;
    Clock::time_point asked;  // when it last asked
    Clock::time_point rank;   // the end of its last turn; the earliest time when it had none
    std::uint64_t number;     // places are numbered as they are made
  };
  struct Holder {
    std::string ip;
    Clock::time_point since;    // when it took the slot
    std::uint64_t first_place;  // the number of the first place made while it holds it
  };

  void forget_stale(Clock::time_point now);

  Limits limits_;
  std::optional<Holder> holder_;
  // When the last request that was seen let the slot go: the start of the queue's claim.
  Clock::time_point freed_ = Clock::time_point::min();
  std::deque<Waiting> queue_;  // by rank, then first come
  std::uint64_t places_made_ = 0;
  std::map<std::string, Clock::time_point> turns_;  // the end of each address's last turn
};

}  // namespace qx::engine
