#pragma once

// The desktop scenarios that need several processes, displays and network namespaces live in
// Python scripts beside the tests; a test runs one and reports its outcome.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/linux/posix_process_runner.h"

namespace qx::test {

// Runs `script` (a path) with its arguments under python3 within `limit`. A script that exits
// with 77 could not run here and skips the test with what it printed; any other failure fails it.
inline void run_scenario_script(std::string script, std::vector<std::string> args,
                                std::chrono::minutes limit) {
  platform::PosixProcessRunner runner;
  platform::ProcessRequest request;
  request.program = "python3";
  request.args = {std::move(script)};
  request.args.insert(request.args.end(), args.begin(), args.end());
  request.time_limit = limit;
  auto result = runner.run(request);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  constexpr int kSkipped = 77;
  if (result->end == platform::ProcessEnd::Exited && result->exit_code == kSkipped) {
    GTEST_SKIP() << result->out;
  }
  EXPECT_TRUE(result->succeeded()) << result->out << result->err;
}

}  // namespace qx::test
