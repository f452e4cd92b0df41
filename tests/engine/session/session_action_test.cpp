/*
 * Tests run_session_actions, which carries out a list of session actions against a SessionOutputs
 * bundle made of a recording sender, a scripted input capture and a log folder. It also tests
 * to_screen_point, which turns a floating point position into integer screen coordinates. Each
 * Send bumps a counter the caller holds. A failing send ends the run with its error, while a
 * failing warp is only printed to stderr. Notes are appended to the engine log, tagged with the
 * peer name.
 */
#include "engine/session/session_action.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "core/engine_log.h"
#include "engine/support/recording_sender.h"
#include "platform/fake/scripted_input_capture.h"
#include "support/temp_dir.h"

namespace qx::engine {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test gets a fresh set of outputs; forwarded starts at 10 so that each counted send shows as
// 11, 12 and so on.
struct Outputs {
  qx::test::TempDir dir{"qx-actions"};
  test::RecordingSender sender;
  platform::fake::ScriptedInputCapture capture;
  // out takes sender and capture, which are declared above it and so are already built when it is
  // initialised.
  SessionOutputs out{sender, capture, dir.path()};
  std::uint64_t forwarded = 10;
};

TEST(RunSessionActions, RunsEveryKindInOrder) {
  Outputs o;
  const SessionActions actions{
      action::SetCapture{true}, action::Send{net::FocusEnter{0, 539.5}}, action::Warp{960.7, -0.2},
      action::Note{"edge toward 'tp' unconnected; staying"}, action::Send{net::MouseMove{1, 2}}};
  ASSERT_TRUE(run_session_actions(o.out, actions, "pc", o.forwarded).has_value());
  EXPECT_EQ(o.sender.sent,
            (std::vector<net::Message>{net::FocusEnter{0, 539.5}, net::MouseMove{1, 2}}));
  // Only the two Send actions count, so 10 becomes 12; SetCapture, Warp and Note leave the counter
  // alone.
  EXPECT_EQ(o.forwarded, 12u);
  EXPECT_TRUE(o.capture.swallowing());
  // The warp to (960.7, -0.2) lands at (960, 0), because to_screen_point truncates toward zero and
  // -0.2 becomes 0 rather than -1.
  EXPECT_EQ(o.capture.warps(), (std::vector<platform::ScreenPoint>{{960, 0}}));
  const std::string log = read_file(core::engine_log_path(o.dir.path()));
  // Only the end of the line is checked, since it begins with a bracketed prefix the test does not
  // fix.
  EXPECT_TRUE(log.ends_with("] [pc] note: edge toward 'tp' unconnected; staying\n")) << log;
}

TEST(RunSessionActions, AFailedSendStopsTheRun) {
  Outputs o;
  // The sender fails from its second send on, so the Ping goes out and the Pong fails.
  o.sender.fail_from = 1;
  const SessionActions actions{action::Send{net::Ping{}}, action::Send{net::Pong{}},
                               action::SetCapture{true}};
  auto result = run_session_actions(o.out, actions, "pc", o.forwarded);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, net::IoKind::BrokenPipe);
  // Only the Ping counted (10 to 11); the failed Pong did not.
  EXPECT_EQ(o.forwarded, 11u);
  // The SetCapture after the failed send never ran.
  EXPECT_FALSE(o.capture.swallowing());
}

TEST(RunSessionActions, AFailedWarpIsReportedAndTheRunGoesOn) {
  Outputs o;
  o.capture.fail_warps("the pointer could not be moved: access denied");
  testing::internal::CaptureStderr();
  auto result = run_session_actions(
      o.out, SessionActions{action::Warp{1, 1}, action::SetCapture{true}}, "pc", o.forwarded);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warp failed: SetCursorPos failed: the pointer could not be moved: access denied\n");
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(o.capture.swallowing());
}

TEST(ToScreenPoint, TruncatesAndSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  const struct {
    double in;
    std::int32_t out;
  } cases[] = {{2.9, 2},
               {-0.7, 0},
               {-2.9, -2},
               {std::numeric_limits<double>::quiet_NaN(), 0},
               {1e12, kMax},
               {-1e12, kMin},
               {std::numeric_limits<double>::infinity(), kMax}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // x and y get the same input, so each case checks both axes alike: NaN gives 0, values past
    // the int32 range clamp to its limits, and infinity gives the maximum.
    EXPECT_EQ(to_screen_point({c.in, c.in}), (platform::ScreenPoint{c.out, c.out}));
  }
}

}  // namespace
}  // namespace qx::engine
