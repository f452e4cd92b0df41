#include <gtest/gtest.h>

#include "platform/linux/posix_process_runner.h"

namespace qx {
namespace {

// Two programs, each on its own X display and in its own network namespace, one driving the
// other through xdotool: pointer, clicks and keys cross and come back, text and a file copied
// on A reach B, and A's screen viewer shows B's display. The scenario lives in the script
// beside this file.
TEST(DesktopTwoDisplays, InputClipboardFilesAndScreenCrossBetweenTwoDisplays) {
  platform::PosixProcessRunner runner;
  platform::ProcessRequest request;
  request.program = "python3";
  request.args = {QX_SOURCE_DIR "/tests/integration/desktop_two_displays.py", "--program",
                  QX_BINARY_DIR "/quorvex"};
  request.time_limit = std::chrono::minutes(3);
  auto result = runner.run(request);
  ASSERT_TRUE(result.has_value()) << result.error().text;
  constexpr int kSkipped = 77;
  if (result->end == platform::ProcessEnd::Exited && result->exit_code == kSkipped) {
    GTEST_SKIP() << result->out;
  }
  EXPECT_TRUE(result->succeeded()) << result->out << result->err;
}

}  // namespace
}  // namespace qx
