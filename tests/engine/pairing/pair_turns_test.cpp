#include "engine/pairing/pair_turns.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace qx::engine {
namespace {

using namespace std::chrono_literals;
using Answer = PairTurns::Answer;
using Ending = PairTurns::Ending;

struct PairTurnsTest : ::testing::Test {
  static constexpr PairTurns::Limits kLimits{
      .cooldown = 60s, .hold = 120s, .grace = 10s, .seen = 2s, .queue = 3};
  PairTurns turns{kLimits};
  const PairTurns::Clock::time_point t0 = PairTurns::Clock::now();

  // A request from ip that may take the slot takes it, and its turn ends unanswered.
  void had_turn(const std::string& ip, PairTurns::Clock::time_point at) {
    ASSERT_EQ(turns.ask(ip, at), Answer::MayTake) << ip;
    turns.take(ip, at);
    turns.end(ip, at, Ending::Unanswered);
  }
};

// Whoever was turned away goes first once the slot is free; of those waiting, the ones that
// never had a turn go before those that had one, first come first.
TEST_F(PairTurnsTest, TurnedAwayRequestersGoFirstAndThoseThatHadATurnLast) {
  had_turn("10.0.0.1", t0);
  ASSERT_EQ(turns.ask("10.0.0.2", t0 + 1s), Answer::MayTake);
  turns.take("10.0.0.2", t0 + 1s);
  turns.turn_away("10.0.0.2", t0 + 2s);  // asks again while it holds the slot: not queued
  ASSERT_EQ(turns.ask("10.0.0.3", t0 + 2s), Answer::MayTake);
  turns.turn_away("10.0.0.3", t0 + 2s);  // but the slot is taken
  EXPECT_EQ(turns.waiting(), 1u);
  EXPECT_EQ(turns.ask("10.0.0.2", t0 + 3s), Answer::AlreadyPending);
  EXPECT_EQ(turns.waiting(), 1u);
  // The cooldown of 10.0.0.1 is over, but it had its turn: a newcomer asking later goes first.
  EXPECT_EQ(turns.ask("10.0.0.1", t0 + 61s), Answer::OthersFirst);
  EXPECT_EQ(turns.ask("10.0.0.4", t0 + 62s), Answer::OthersFirst);
  turns.end("10.0.0.2", t0 + 63s, Ending::Unanswered);

  EXPECT_EQ(turns.ask("10.0.0.2", t0 + 64s), Answer::CoolingDown);
  EXPECT_EQ(turns.ask("10.0.0.1", t0 + 64s), Answer::OthersFirst);
  EXPECT_EQ(turns.ask("10.0.0.4", t0 + 64s), Answer::OthersFirst);
  EXPECT_EQ(turns.ask("10.0.0.3", t0 + 64s), Answer::MayTake);
  turns.take("10.0.0.3", t0 + 64s);
  turns.end("10.0.0.3", t0 + 65s, Ending::Accepted);  // no cooldown
  EXPECT_EQ(turns.ask("10.0.0.1", t0 + 66s), Answer::OthersFirst);
  EXPECT_EQ(turns.ask("10.0.0.4", t0 + 66s), Answer::MayTake);
}

// A full queue takes a newcomer that never had a turn in place of the last one that had, but
// not in place of one that came first.
TEST_F(PairTurnsTest, AFullQueueMakesRoomOnlyForNewcomers) {
  had_turn("10.0.0.1", t0);
  ASSERT_EQ(turns.ask("10.0.0.9", t0 + 1s), Answer::MayTake);
  turns.take("10.0.0.9", t0 + 1s);
  // The slot is taken: each waits.
  for (const char* ip : {"10.0.0.2", "10.0.0.3"}) {
    if (turns.ask(ip, t0 + 1s) == Answer::MayTake) turns.turn_away(ip, t0 + 1s);
  }
  EXPECT_EQ(turns.ask("10.0.0.1", t0 + 61s), Answer::OthersFirst);
  EXPECT_EQ(turns.waiting(), 3u);

  // 10.0.0.1 had a turn: a newcomer pushes it out, and it finds no room again.
  EXPECT_EQ(turns.ask("10.0.0.4", t0 + 62s), Answer::OthersFirst);
  EXPECT_EQ(turns.ask("10.0.0.1", t0 + 63s), Answer::OthersFirst);
  EXPECT_EQ(turns.waiting(), 3u);
  // A newcomer behind three that came first finds no room either.
  EXPECT_EQ(turns.ask("10.0.0.5", t0 + 63s), Answer::OthersFirst);
  turns.end("10.0.0.9", t0 + 64s, Ending::Accepted);
  for (const char* ip : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    ASSERT_EQ(turns.ask(ip, t0 + 65s), Answer::MayTake) << ip;
    turns.take(ip, t0 + 65s);
    turns.end(ip, t0 + 65s, Ending::Accepted);
  }
  EXPECT_EQ(turns.waiting(), 0u);
}

// While the slot is taken, a place lapses once its requester has not asked for the hold; once
// the slot is free, it lapses after the grace unless its requester asks again.
TEST_F(PairTurnsTest, PlacesLapseAfterTheHoldWhileTheSlotIsTakenAndSoonOnceItIsFree) {
  ASSERT_EQ(turns.ask("10.0.0.9", t0), Answer::MayTake);
  turns.take("10.0.0.9", t0);
  turns.turn_away("10.0.0.1", t0);
  EXPECT_EQ(turns.ask("10.0.0.2", t0 + 119s), Answer::OthersFirst);
  EXPECT_EQ(turns.ask("10.0.0.2", t0 + 120s), Answer::MayTake);  // 10.0.0.1 stopped asking
  turns.turn_away("10.0.0.2", t0 + 120s);

  // Asking again within the grace after the slot frees keeps the turn.
  turns.end("10.0.0.9", t0 + 130s, Ending::Accepted);
  EXPECT_EQ(turns.ask("10.0.0.3", t0 + 135s), Answer::OthersFirst);
  ASSERT_EQ(turns.ask("10.0.0.2", t0 + 139s), Answer::MayTake);
  turns.take("10.0.0.2", t0 + 139s);
  turns.end("10.0.0.2", t0 + 141s, Ending::Accepted);

  // 10.0.0.3 does not ask again: a newcomer is let in once the grace is over.
  EXPECT_EQ(turns.ask("10.0.0.5", t0 + 150s), Answer::OthersFirst);
  EXPECT_EQ(turns.ask("10.0.0.5", t0 + 151s), Answer::MayTake);
}

// A request too short to be seen gives those waiting no claim: neither its end nor the places
// made while it was pending keep anybody out after it, and a claim that ran before it runs on as
// it was. One that was seen starts the grace, as before.
TEST_F(PairTurnsTest, ARequestTooShortToBeSeenLeavesTheClaimAsItFoundIt) {
  struct Case {
    const char* name;
    std::vector<std::string> waiting;      // turned away while a seen request was pending
    std::chrono::milliseconds after_seen;  // from the seen request's end to the short one's take
    std::chrono::milliseconds held;
    std::chrono::milliseconds kept;  // how long a newcomer is answered busy after its end
  };
  const Case cases[] = {
      {"no claim before it, ended at once", {"10.0.0.1"}, 20s, 1ms, 0ms},
      {"no claim before it, ended just before it was seen", {"10.0.0.1"}, 20s, 1999ms, 0ms},
      {"no claim before it, seen", {"10.0.0.1"}, 20s, 2s, 10s},
      {"places made while it was pending go with it", {"10.0.0.1"}, 3s, 1ms, 0ms},
      {"a claim before it runs on to its end", {"10.0.0.1", "10.0.0.6"}, 3s, 1ms, 7s - 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairTurns t{kLimits};
    ASSERT_EQ(t.ask("10.0.0.9", t0), Answer::MayTake);
    t.take("10.0.0.9", t0);
    for (const std::string& ip : c.waiting)
      t.turn_away(ip, t0 + 1s);
    t.end("10.0.0.9", t0 + 30s, Ending::Unanswered);
    // The short request is the front place's, or a newcomer's once the places lapsed.
    const auto taken = t0 + 30s + c.after_seen;
    const std::string ip = c.after_seen < 10s ? "10.0.0.1" : "10.0.0.2";
    ASSERT_EQ(t.ask(ip, taken), Answer::MayTake);
    t.take(ip, taken);
    for (const char* other : {"10.0.0.3", "10.0.0.4"})
      t.turn_away(other, taken);
    const auto ended = taken + c.held;
    t.end(ip, ended, Ending::Unanswered);

    if (c.kept > 0ms) {
      EXPECT_EQ(t.ask("10.0.0.5", ended + c.kept - 1ms), Answer::OthersFirst);
    }
    EXPECT_EQ(t.ask("10.0.0.5", ended + c.kept), Answer::MayTake);
  }
}

// A request the local user answered was on the screen, however soon the answer came: those it
// turned away go first after it. One nobody answered gives them that claim only once it was
// pending long enough to be seen.
TEST_F(PairTurnsTest, ARequestTheLocalUserAnsweredIsSeenHoweverSoon) {
  struct Case {
    Ending ending;
    std::chrono::milliseconds held;
    bool claim;
  };
  const Case cases[] = {
      {Ending::Declined, 0ms, true},       {Ending::Declined, 1s, true},
      {Ending::Declined, 1500ms, true},    {Ending::Accepted, 0ms, true},
      {Ending::Accepted, 1s, true},        {Ending::Accepted, 1500ms, true},
      {Ending::Unanswered, 0ms, false},    {Ending::Unanswered, 1s, false},
      {Ending::Unanswered, 1500ms, false}, {Ending::Unanswered, 2s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ending " << static_cast<int>(c.ending) << " after "
                                    << c.held.count() << " ms");
    PairTurns t{kLimits};
    ASSERT_EQ(t.ask("10.0.0.9", t0), Answer::MayTake);
    t.take("10.0.0.9", t0);
    // A requester and then a newcomer are turned away while it is pending.
    ASSERT_EQ(t.ask("10.0.0.2", t0), Answer::MayTake);
    t.turn_away("10.0.0.2", t0);
    ASSERT_EQ(t.ask("10.0.0.3", t0), Answer::OthersFirst);
    const auto ended = t0 + c.held;
    t.end("10.0.0.9", ended, c.ending);

    // The newcomer asks first after the end.
    EXPECT_EQ(t.ask("10.0.0.3", ended + 1ms), c.claim ? Answer::OthersFirst : Answer::MayTake);
    EXPECT_EQ(t.ask("10.0.0.2", ended + 2ms), Answer::MayTake);
    EXPECT_EQ(t.ask("10.0.0.9", ended + 3ms),
              c.ending == Ending::Accepted ? Answer::OthersFirst : Answer::CoolingDown);
  }
}

// Addresses used once each, as fast as a flood can: the turns remember the last of them up to
// their bound and forget the oldest first, so what they hold does not grow with the flood.
TEST_F(PairTurnsTest, AFloodOfAddressesIsRememberedOnlyUpToTheBound) {
  constexpr int kFlood = 1000;
  const auto address = [](int i) { return fmt::format("10.{}.{}.1", i / 256, i % 256); };
  for (int i = 0; i < kFlood; ++i)
    had_turn(address(i), t0 + std::chrono::milliseconds(i));
  // All within one cooldown: only a forgotten turn lets its address take the slot now.
  const auto now = t0 + std::chrono::milliseconds(kFlood);
  const int forgotten = kFlood - static_cast<int>(PairTurns::Limits{}.remembered);
  for (int i = 0; i < kFlood; ++i) {
    ASSERT_EQ(turns.ask(address(i), now), i < forgotten ? Answer::MayTake : Answer::CoolingDown)
        << address(i);
  }
}

// The responder around the turns: a request that may take the one slot takes it when it is
// free and waits in the queue when it is not.
struct Desk {
  enum class Got { Slot, Busy, CoolingDown };

  PairTurns turns;
  std::optional<std::string> slot;

  Got ask(const std::string& ip, PairTurns::Clock::time_point now) {
    const Answer answer = turns.ask(ip, now);
    if (answer == Answer::CoolingDown) return Got::CoolingDown;
    if (answer != Answer::MayTake) return Got::Busy;
    if (slot) {
      turns.turn_away(ip, now);
      return Got::Busy;
    }
    slot = ip;
    turns.take(ip, now);
    return Got::Slot;
  }
  bool request(const std::string& ip, PairTurns::Clock::time_point now) {
    return ask(ip, now) == Got::Slot;
  }
  void release(PairTurns::Clock::time_point now) {
    turns.end(*slot, now, Ending::Unanswered);
    slot.reset();
  }
};

// A neighbour that never takes the slot, and so never shows a prompt, asks from each of its
// addresses as often as it can without taking it, to keep its places at the front. Once a
// pending request ends, a person who asks again every few seconds still gets the slot within
// a grace and one interval of asking, however many addresses the neighbour has; with 16, its
// places fill the queue before the person asks.
TEST(PairTurnsNeighbourTest, PlacesNobodyClaimsKeepARequesterOutOnlyForTheGrace) {
  using Clock = PairTurns::Clock;
  const PairTurns::Limits limits{
      .cooldown = 60s, .hold = 120s, .grace = 10s, .seen = 2s, .queue = 16};
  for (const int addresses : {2, 3, 16}) {
    for (const auto interval : {3s, 11s, 15s}) {
      SCOPED_TRACE(testing::Message()
                   << addresses << " addresses, asking every " << interval.count() << " s");
      Desk desk{PairTurns(limits), {}};
      const Clock::time_point t0 = Clock::now();
      ASSERT_TRUE(desk.request("10.0.9.9", t0));  // a request the local user is asked about
      std::vector<std::string> neighbour;
      for (int i = 1; i <= addresses; ++i)
        neighbour.push_back("10.0.1." + std::to_string(i));
      const auto neighbour_asks = [&](Clock::time_point now) {
        for (const std::string& ip : neighbour) {
          Desk probe = desk;
          if (!probe.request(ip, now)) {
            EXPECT_FALSE(desk.request(ip, now)) << ip;
          }
        }
      };
      neighbour_asks(t0 + 1s);
      const Clock::time_point freed = t0 + 30s;
      std::optional<Clock::time_point> got;
      Clock::time_point next_ask = t0 + 2s;
      for (Clock::time_point now = t0 + 2s; !got && now < freed + 120s; now += 500ms) {
        if (now == freed) desk.release(now);
        if (now >= freed) neighbour_asks(now);
        if (now == next_ask) {
          if (desk.request("10.0.0.5", now)) got = now;
          next_ask += interval;
        }
      }
      if (!got) {
        ADD_FAILURE() << "kept out for two minutes";
        continue;
      }
      EXPECT_GT(*got, freed);
      EXPECT_LE(*got - freed, limits.grace + interval);
      EXPECT_EQ(desk.slot, "10.0.0.5");
    }
  }
}

// A neighbour with 16 addresses queued first holds the slot with each in turn, seen, and each
// asks again while it holds the slot. A requester turned away meanwhile goes next after the
// last of them.
TEST(PairTurnsNeighbourTest, ATurnedAwayRequesterGoesNextAfterHoldersThatAskedAgain) {
  using Clock = PairTurns::Clock;
  const PairTurns::Limits limits{
      .cooldown = 60s, .hold = 120s, .grace = 10s, .seen = 2s, .queue = 16};
  Desk desk{PairTurns(limits), {}};
  const Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(desk.request("10.0.9.9", t0));
  std::vector<std::string> neighbour;
  for (int i = 1; i <= 16; ++i) {
    neighbour.push_back("10.0.1." + std::to_string(i));
    ASSERT_FALSE(desk.request(neighbour.back(), t0 + 1s));
  }
  desk.release(t0 + 3s);
  // Each holds the slot for 3 s from the moment the one before it lets go, and asks again 1 s
  // into its turn; the requester asks every 3 s, always while one of them is pending.
  std::optional<Clock::time_point> got;
  Clock::time_point next_ask = t0 + 4500ms;
  Clock::time_point turn = t0 + 3s;
  for (const std::string& ip : neighbour) {
    ASSERT_TRUE(desk.request(ip, turn)) << ip;
    ASSERT_FALSE(desk.request(ip, turn + 1s));
    for (; next_ask < turn + 3s; next_ask += 3s)
      ASSERT_FALSE(desk.request("10.0.0.5", next_ask));
    turn += 3s;
    desk.release(turn);
  }
  for (; !got && next_ask < turn + 30s; next_ask += 3s) {
    if (desk.request("10.0.0.5", next_ask)) got = next_ask;
  }
  ASSERT_TRUE(got.has_value()) << "kept out";
  EXPECT_LE(*got - turn, 3s);
}

// A neighbour playing against the turns to keep a requester out without being seen, and a
// requester asking again every so often, in simulated time.
struct NeighbourPlay {
  using Clock = PairTurns::Clock;

  struct Neighbour {
    int addresses;
    int burst_min, burst_max;  // addresses per burst, all asking at one instant
    // A parked request of a burst is hung up after 0-5 ms, or, when false, half of the time
    // after 0.5-3 s, long enough to be seen or nearly so.
    bool quick_only;
    // Every second, each address that was answered busy asks again, to keep its place.
    bool keeps_places;
  };
  // What the requester met.
  struct Met {
    int busy = 0;
    // Busy answers with no request pending and no seen request ended within the grace.
    std::vector<Clock::duration> unexplained;
    std::optional<Clock::duration> first_in;  // from the end of the first pending request
  };

  static constexpr std::string_view kRequester = "10.0.0.5";

  NeighbourPlay(PairTurns::Limits limits, Neighbour neighbour, std::chrono::seconds interval,
                unsigned seed)
      : limits_(limits), neighbour_(neighbour), interval_(interval), random_(seed) {
    for (int i = 1; i <= neighbour.addresses; ++i)
      addresses_.push_back("10.0.1." + std::to_string(i));
  }

  Met play(Clock::duration length) {
    // A request the local user is asked about holds the slot for 30 s; the neighbour's
    // addresses are turned away while it is pending, before the requester first asks.
    at(t0_, [this](Clock::time_point now) { request("10.0.9.9", now, 30s); });
    at(t0_ + 1s, [this](Clock::time_point now) {
      for (const std::string& ip : addresses_)
        request(ip, now, std::nullopt);
    });
    at(t0_ + 2s, [this](Clock::time_point now) { requester_asks(now); });
    if (neighbour_.keeps_places) at(t0_ + 2s, [this](Clock::time_point now) { keep(now); });
    while (!agenda_.empty() && agenda_.begin()->first < t0_ + length) {
      auto next = agenda_.extract(agenda_.begin());
      next.mapped()(next.key());
    }
    return met_;
  }

 private:
  using Step = std::function<void(Clock::time_point)>;

  void at(Clock::time_point when, Step step) { agenda_.emplace(when, std::move(step)); }

  std::chrono::milliseconds uniform(std::chrono::milliseconds lo, std::chrono::milliseconds hi) {
    return std::chrono::milliseconds(
        std::uniform_int_distribution<std::int64_t>(lo.count(), hi.count())(random_));
  }

  // A request from ip; a parked one lets go after held, or as the neighbour hangs up.
  Desk::Got request(const std::string& ip, Clock::time_point now,
                    std::optional<Clock::duration> held) {
    const Desk::Got got = desk_.ask(ip, now);
    if (got == Desk::Got::Busy) busy_since_[ip] = now;
    if (got == Desk::Got::Slot) {
      if (!held)
        held = neighbour_.quick_only || uniform(0ms, 1ms) == 0ms ? uniform(0ms, 5ms)
                                                                 : uniform(500ms, 3s);
      taken_ = now;
      at(now + *held, [this](Clock::time_point end) { release(end); });
    }
    return got;
  }

  void release(Clock::time_point now) {
    const std::string ip = *desk_.slot;
    desk_.release(now);
    if (now - taken_ >= limits_.seen) seen_end_ = now;
    if (!first_end_) first_end_ = now;
    rest_[ip] = now + limits_.cooldown;
    // The neighbour sees each end, and bursts in about when the queue would lapse after it.
    at(now + limits_.grace + uniform(-50ms, 50ms), [this](Clock::time_point t) { burst(t); });
  }

  bool resting(const std::string& ip, Clock::time_point now) const {
    const auto rest = rest_.find(ip);
    return rest != rest_.end() && now < rest->second;
  }

  void burst(Clock::time_point now) {
    std::vector<std::string> ready;
    for (const std::string& ip : addresses_) {
      if (!resting(ip, now)) ready.push_back(ip);
    }
    std::ranges::shuffle(ready, random_);
    const auto size = static_cast<std::size_t>(
        std::uniform_int_distribution<int>(neighbour_.burst_min, neighbour_.burst_max)(random_));
    ready.resize(std::min(ready.size(), size));
    for (std::size_t i = 0; i < ready.size(); ++i) {
      at(now + std::chrono::microseconds(10 * i),
         [this, ip = ready[i]](Clock::time_point t) { request(ip, t, std::nullopt); });
    }
  }

  void keep(Clock::time_point now) {
    for (const std::string& ip : addresses_) {
      const auto busy = busy_since_.find(ip);
      if (busy != busy_since_.end() && now - busy->second < limits_.hold && !resting(ip, now))
        request(ip, now, std::nullopt);
    }
    at(now + 1s, [this](Clock::time_point t) { keep(t); });
  }

  void requester_asks(Clock::time_point now) {
    const std::string ip(kRequester);
    // Its own request, parked, waits a few seconds for the local user, who declines it.
    const Desk::Got got = request(ip, now, 5s);
    if (got == Desk::Got::Slot && !met_.first_in && first_end_) {
      met_.first_in = now - *first_end_;
    }
    if (got == Desk::Got::Busy) {
      ++met_.busy;
      const bool pending = desk_.slot.has_value();
      const bool in_grace = seen_end_ && now < *seen_end_ + limits_.grace;
      if (!pending && !in_grace) met_.unexplained.push_back(now - t0_);
    }
    at(now + interval_, [this](Clock::time_point t) { requester_asks(t); });
  }

  const PairTurns::Limits limits_;
  const Neighbour neighbour_;
  const std::chrono::seconds interval_;
  std::mt19937 random_;
  const Clock::time_point t0_ = Clock::now();
  Desk desk_{PairTurns(limits_), {}};
  std::vector<std::string> addresses_;
  std::multimap<Clock::time_point, Step> agenda_;  // equal times in the order they were added
  Clock::time_point taken_;
  std::optional<Clock::time_point> seen_end_;
  std::optional<Clock::time_point> first_end_;
  std::map<std::string, Clock::time_point> rest_;        // until when an address waits
  std::map<std::string, Clock::time_point> busy_since_;  // when an address was last busy
  Met met_;
};

// A neighbour's requests that end before anyone could see them keep nobody out: apart from its
// own cooldown, a requester is answered busy only while a request is pending or within the
// grace after one that was seen ended, against bursts of 1-4 addresses hung up at once or after
// up to 3 s, placed around each lapse of the queue, from 2 to 24 addresses, with and without
// places kept alive, over many timings.
TEST(PairTurnsNeighbourTest, RequestsNobodySawKeepNoRequesterOut) {
  const PairTurns::Limits limits{
      .cooldown = 60s, .hold = 120s, .grace = 10s, .seen = 2s, .queue = 16};
  for (unsigned seed = 1; seed <= 24; ++seed) {
    std::mt19937 draw(seed);
    const NeighbourPlay::Neighbour neighbour{
        .addresses = std::uniform_int_distribution<int>(2, 24)(draw),
        .burst_min = 1,
        .burst_max = std::uniform_int_distribution<int>(1, 4)(draw),
        .quick_only = seed % 3 != 0,
        .keeps_places = seed % 2 == 0};
    for (const auto interval : {3s, 11s, 15s}) {
      SCOPED_TRACE(testing::Message()
                   << "seed " << seed << ", " << neighbour.addresses << " addresses, bursts of 1-"
                   << neighbour.burst_max << (neighbour.quick_only ? ", hung up at once" : "")
                   << (neighbour.keeps_places ? ", keeping places" : "") << ", asking every "
                   << interval.count() << " s");
      const auto met = NeighbourPlay(limits, neighbour, interval, seed).play(10min);
      EXPECT_TRUE(met.unexplained.empty())
          << met.unexplained.size() << " of " << met.busy << " busy answers, the first "
          << std::chrono::duration_cast<std::chrono::milliseconds>(met.unexplained.front()).count()
          << " ms in";
      EXPECT_TRUE(met.first_in.has_value()) << "never got in";
    }
  }
}

}  // namespace
}  // namespace qx::engine
