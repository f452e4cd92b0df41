#include "engine/controlled/session_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/engine_log.h"
#include "core/private_file.h"
#include "engine/supervisor/engine_timings.h"
#include "support/temp_dir.h"
#include "support/text_count.h"

namespace qx::engine {
namespace {

// Causes that repeat themselves use up the window's repeats, not the room kept for first
// lines: each cause the window counts has its first line, and a flood of further causes is
// only counted, so the log grows by no more than the total and a summary.
TEST(SessionLog, EachCauseAWindowCountsHasItsFirstLineAndAFloodOfCausesIsBounded) {
  test::TempDir dir{"qx-session-log"};
  const LogBudgetLimits limits = EngineTimings{}.session_log;
  const auto write = [](SessionLog& log, std::size_t cause) {
    log.write(session_lines::kFailedInjections, fmt::format("Key {}", cause),
              fmt::format("inject failed (Key): cause {}", cause));
  };
  {
    SessionLog log(dir.path(), limits, 7);
    for (std::size_t cause = 0; cause + 1 < limits.sources; ++cause) {
      for (int i = 0; i < 10; ++i)
        write(log, cause);
    }
    for (std::size_t cause = limits.sources - 1; cause < 1000; ++cause)
      write(log, cause);
    // Once the window is full, known causes as well are only counted.
    for (std::size_t cause = 0; cause < limits.sources; ++cause)
      write(log, cause);
    log.close();
  }

  const std::string text = core::read_text_file(core::engine_log_path(dir.path())).value_or("");
  for (std::size_t cause = 0; cause < limits.sources; ++cause) {
    SCOPED_TRACE(cause);
    EXPECT_GE(test::count_of(text, fmt::format("cause {}\n", cause)), 1u);
    EXPECT_LE(test::count_of(text, fmt::format("cause {}\n", cause)), limits.per_source);
  }
  EXPECT_EQ(test::count_of(text, fmt::format("cause {}\n", limits.sources)), 0u);
  // The lines and notices of the window, and its summary; each notice says what it means, once.
  EXPECT_LE(test::count_of(text, "\n"), limits.total + 1) << text;
  const std::string repeats_notice = fmt::format(
      "only the first line of each new cause is logged, for at most {} causes in "
      "the window; the rest are counted",
      limits.sources);
  EXPECT_EQ(test::count_of(text, repeats_notice), 1u) << text;
  EXPECT_EQ(test::count_of(text, "too many lines; further ones are counted"), 1u) << text;
  EXPECT_NE(text.find("left out of the log in the last 60 s: failed injections ("),
            std::string::npos);
}

}  // namespace
}  // namespace qx::engine
