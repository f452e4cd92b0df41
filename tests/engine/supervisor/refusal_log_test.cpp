#include "engine/supervisor/refusal_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/engine_log.h"
#include "core/private_file.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/text_count.h"

namespace qx::engine {
namespace {

using namespace std::chrono_literals;

struct RefusalLogTest : ::testing::Test {
  test::TempDir dir{"qx-refusals"};
  const RefusalLog::Clock::time_point t0 = RefusalLog::Clock::now();

  std::string log() const {
    return core::read_text_file(core::engine_log_path(dir.path())).value_or("");
  }
  std::size_t lines_with(std::string_view text) const { return test::count_of(log(), text); }
};

TEST_F(RefusalLogTest, EachAddressHasAFewLinesOfEachKindThenOneNoticeThenASummary) {
  {
    RefusalLog refusals(dir.path(), {.window = 60s, .per_source = 3, .total = 100});
    for (int i = 0; i < 50; ++i) {
      refusals.write("10.0.0.9", "wrong Auth", fmt::format("wrong Auth #{} from 10.0.0.9", i),
                     t0 + std::chrono::milliseconds(i));
    }
    // Another kind from the same address, and another address, still get their lines.
    refusals.write("10.0.0.9", "not Auth", "not Auth from 10.0.0.9", t0 + 100ms);
    refusals.write("10.0.0.7", "wrong Auth", "wrong Auth from 10.0.0.7", t0 + 100ms);
    EXPECT_EQ(lines_with("wrong Auth #"), 3u);
    EXPECT_EQ(lines_with("not Auth from 10.0.0.9"), 1u);
    EXPECT_EQ(lines_with("wrong Auth from 10.0.0.7"), 1u);
    EXPECT_EQ(lines_with("inbound refusals from 10.0.0.9 (wrong Auth): further ones are counted, "
                         "not logged"),
              1u);
    EXPECT_EQ(lines_with("left out"), 0u);

    // The next window opens with the summary of the last one, and lines flow again.
    refusals.write("10.0.0.9", "wrong Auth", "wrong Auth #late from 10.0.0.9", t0 + 61s);
    EXPECT_EQ(lines_with("inbound refusals: 47 more lines from 1 address were left out of the "
                         "log in the last 60 s"),
              1u);
    EXPECT_EQ(lines_with("wrong Auth #late"), 1u);
    for (int i = 0; i < 5; ++i)
      refusals.write("10.0.0.9", "wrong Auth", "wrong Auth #again", t0 + 62s);
  }
  // What the last window left out is summed up when the engine lets go of the log.
  EXPECT_EQ(lines_with("inbound refusals: 3 more lines from 1 address were"), 1u);
}

TEST_F(RefusalLogTest, ManyAddressesTogetherMeetTheTotalBound) {
  RefusalLog refusals(dir.path(), {.window = 60s, .per_source = 2, .total = 20, .sources = 64});
  for (int i = 0; i < 1000; ++i) {
    const std::string ip = fmt::format("10.0.{}.{}", i / 250, i % 250);
    refusals.write(ip, "wrong Auth", fmt::format("wrong Auth from {}", ip), t0);
  }
  // The notice is one of the 20.
  EXPECT_EQ(lines_with("wrong Auth from"), 19u);
  EXPECT_EQ(lines_with("inbound refusals: too many; further ones are counted, not logged"), 1u);
  // What was left out is summed up when the next window opens.
  refusals.write("10.0.0.1", "wrong Auth", "wrong Auth from 10.0.0.1 later", t0 + 60s);
  EXPECT_EQ(lines_with("inbound refusals: 981 more lines from at least 64 addresses were left out"),
            1u);
}

// Decoys use up the lines of all addresses together; each further address still has room for
// its first line, and the summary names the addresses with the most lines left out.
TEST_F(RefusalLogTest, DecoysLeaveRoomForEachAddresssFirstLineAndTheSummaryNamesTheBusiest) {
  RefusalLog refusals(dir.path(), {.window = 60s, .per_source = 5, .total = 100});
  for (int decoy = 1; decoy <= 20; ++decoy) {
    for (int i = 0; i < 6; ++i)
      refusals.write(fmt::format("10.0.1.{}", decoy), "wrong Auth", "decoy refused", t0);
  }
  for (int i = 0; i < 45; ++i)
    refusals.write("10.0.0.99", "wrong Auth", "real refused from 10.0.0.99", t0 + 1s);
  refusals.write("10.0.0.98", "not Auth", "another refused from 10.0.0.98", t0 + 2s);
  EXPECT_EQ(lines_with("real refused from 10.0.0.99"), 1u);
  EXPECT_EQ(lines_with("another refused from 10.0.0.98"), 1u);
  EXPECT_LE(lines_with("\n"), 100u);

  refusals.write("10.0.0.99", "wrong Auth", "real refused from 10.0.0.99", t0 + 60s);
  EXPECT_EQ(lines_with("more lines from 21 addresses were left out of the log in the last 60 s; "
                       "the most from 10.0.0.99 (44), "),
            1u)
      << log();
}

// The summary of a window that left lines out is written when the window ends, not only when
// a later refusal opens the next one.
TEST_F(RefusalLogTest, TheSummaryIsWrittenWhenTheWindowEnds) {
  RefusalLog refusals(dir.path(), {.window = 200ms, .per_source = 1, .total = 100});
  for (int i = 0; i < 10; ++i)
    refusals.write("10.0.0.9", "wrong Auth", "wrong Auth from 10.0.0.9");
  EXPECT_EQ(lines_with("left out"), 0u);
  EXPECT_TRUE(test::eventually([&] {
    return lines_with("inbound refusals: 9 more lines from 1 address were left out") == 1;
  }));
}

}  // namespace
}  // namespace qx::engine
