#include "engine/pairing/pair_turns.h"

#include <gtest/gtest.h>

namespace qx::engine {
namespace {

using namespace std::chrono_literals;
using Answer = PairTurns::Answer;

struct PairTurnsTest : ::testing::Test {
  PairTurns turns{{.cooldown = 60s, .hold = 120s, .queue = 3}};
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
// not in place of one that came first; a requester that stops asking loses its place after
// the hold.
TEST_F(PairTurnsTest, AFullQueueMakesRoomOnlyForNewcomersAndPlacesLapse) {
  ASSERT_EQ(turns.ask("10.0.0.9", t0), Answer::MayTake);
  turns.take("10.0.0.9");
  // The slot is taken: each waits.
  for (const char* ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
    if (turns.ask(ip, t0) == Answer::MayTake) turns.turn_away(ip, t0);
  }
  EXPECT_EQ(turns.ask("10.0.0.4", t0 + 1s), Answer::OthersFirst);
  EXPECT_EQ(turns.waiting(), 3u);
  turns.end("10.0.0.9", t0 + 2s, false);
  had_turn("10.0.0.1", t0 + 3s);

  // 10.0.0.1 queues again behind the others; a newcomer then pushes it out.
  EXPECT_EQ(turns.ask("10.0.0.1", t0 + 65s), Answer::OthersFirst);
  EXPECT_EQ(turns.ask("10.0.0.4", t0 + 66s), Answer::OthersFirst);
  EXPECT_EQ(turns.waiting(), 3u);
  for (const char* ip : {"10.0.0.2", "10.0.0.3"}) {
    ASSERT_EQ(turns.ask(ip, t0 + 67s), Answer::MayTake);
    turns.take(ip);
    turns.end(ip, t0 + 67s, true);
  }
  EXPECT_EQ(turns.ask("10.0.0.1", t0 + 68s), Answer::OthersFirst);
  EXPECT_EQ(turns.waiting(), 2u);

  // Nobody asks again: after the hold the slot is anybody's.
  EXPECT_EQ(turns.ask("10.0.0.5", t0 + 68s + 121s), Answer::MayTake);
}

}  // namespace
}  // namespace qx::engine
