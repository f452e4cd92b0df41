#include "engine/pairing/pair_turns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qx::engine {
namespace {

using namespace std::chrono_literals;
using Answer = PairTurns::Answer;

struct PairTurnsTest : ::testing::Test {
  PairTurns turns{{.cooldown = 60s, .hold = 120s, .grace = 10s, .queue = 3}};
  const PairTurns::Clock::time_point t0 = PairTurns::Clock::now();

  // A request from ip that may take the slot takes it, and its turn ends unanswered.
  void had_turn(const std::string& ip, PairTurns::Clock::time_point at) {
    ASSERT_EQ(turns.ask(ip, at), Answer::MayTake) << ip;
    turns.take(ip);
    turns.end(ip, at, false);
  }
};

// Whoever was turned away goes first once the slot is free; of those waiting, the ones that
// never had a turn go before those that had one, first come first.
TEST_F(PairTurnsTest, TurnedAwayRequestersGoFirstAndThoseThatHadATurnLast) {
  had_turn("10.0.0.1", t0);
  ASSERT_EQ(turns.ask("10.0.0.2", t0 + 1s), Answer::MayTake);
  turns.take("10.0.0.2");
  turns.turn_away("10.0.0.2", t0 + 2s);  // asks again while it holds the slot: not queued
  ASSERT_EQ(turns.ask("10.0.0.3", t0 + 2s), Answer::MayTake);
  turns.turn_away("10.0.0.3", t0 + 2s);  // but the slot is taken
  EXPECT_EQ(turns.waiting(), 1u);
  // The cooldown of 10.0.0.1 is over, but it had its turn: a newcomer asking later goes first.
  EXPECT_EQ(turns.ask("10.0.0.1", t0 + 61s), Answer::OthersFirst);
  EXPECT_EQ(turns.ask("10.0.0.4", t0 + 62s), Answer::OthersFirst);
  turns.end("10.0.0.2", t0 + 63s, false);

  EXPECT_EQ(turns.ask("10.0.0.2", t0 + 64s), Answer::CoolingDown);
  EXPECT_EQ(turns.ask("10.0.0.1", t0 + 64s), Answer::OthersFirst);
  EXPECT_EQ(turns.ask("10.0.0.4", t0 + 64s), Answer::OthersFirst);
  EXPECT_EQ(turns.ask("10.0.0.3", t0 + 64s), Answer::MayTake);
  turns.take("10.0.0.3");
  turns.end("10.0.0.3", t0 + 65s, true);  // paired: no cooldown
  EXPECT_EQ(turns.ask("10.0.0.1", t0 + 66s), Answer::OthersFirst);
  EXPECT_EQ(turns.ask("10.0.0.4", t0 + 66s), Answer::MayTake);
}

// A full queue takes a newcomer that never had a turn in place of the last one that had, but
// not in place of one that came first.
TEST_F(PairTurnsTest, AFullQueueMakesRoomOnlyForNewcomers) {
  had_turn("10.0.0.1", t0);
  ASSERT_EQ(turns.ask("10.0.0.9", t0 + 1s), Answer::MayTake);
  turns.take("10.0.0.9");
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
  turns.end("10.0.0.9", t0 + 64s, true);
  for (const char* ip : {"10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
    ASSERT_EQ(turns.ask(ip, t0 + 65s), Answer::MayTake) << ip;
    turns.take(ip);
    turns.end(ip, t0 + 65s, true);
  }
  EXPECT_EQ(turns.waiting(), 0u);
}

// While the slot is taken, a place lapses once its requester has not asked for the hold; once
// the slot is free, it lapses after the grace unless its requester asks again.
TEST_F(PairTurnsTest, PlacesLapseAfterTheHoldWhileTheSlotIsTakenAndSoonOnceItIsFree) {
  ASSERT_EQ(turns.ask("10.0.0.9", t0), Answer::MayTake);
  turns.take("10.0.0.9");
  turns.turn_away("10.0.0.1", t0);
  EXPECT_EQ(turns.ask("10.0.0.2", t0 + 119s), Answer::OthersFirst);
  EXPECT_EQ(turns.ask("10.0.0.2", t0 + 120s), Answer::MayTake);  // 10.0.0.1 stopped asking
  turns.turn_away("10.0.0.2", t0 + 120s);

  // Asking again within the grace after the slot frees keeps the turn.
  turns.end("10.0.0.9", t0 + 130s, true);
  EXPECT_EQ(turns.ask("10.0.0.3", t0 + 135s), Answer::OthersFirst);
  ASSERT_EQ(turns.ask("10.0.0.2", t0 + 139s), Answer::MayTake);
  turns.take("10.0.0.2");
  turns.end("10.0.0.2", t0 + 140s, true);

  // 10.0.0.3 does not ask again: a newcomer is let in once the grace is over.
  EXPECT_EQ(turns.ask("10.0.0.5", t0 + 149s), Answer::OthersFirst);
  EXPECT_EQ(turns.ask("10.0.0.5", t0 + 150s), Answer::MayTake);
}

// The responder around the turns: a request that may take the one slot takes it when it is
// free and waits in the queue when it is not.
struct Desk {
  PairTurns turns;
  std::optional<std::string> slot;

  bool request(const std::string& ip, PairTurns::Clock::time_point now) {
    if (turns.ask(ip, now) != Answer::MayTake) return false;
    if (slot) {
      turns.turn_away(ip, now);
      return false;
    }
    slot = ip;
    turns.take(ip);
    return true;
  }
  void release(PairTurns::Clock::time_point now) {
    turns.end(*slot, now, false);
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
  const PairTurns::Limits limits{.cooldown = 60s, .hold = 120s, .grace = 10s, .queue = 16};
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
          if (!probe.request(ip, now)) EXPECT_FALSE(desk.request(ip, now)) << ip;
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

}  // namespace
}  // namespace qx::engine
