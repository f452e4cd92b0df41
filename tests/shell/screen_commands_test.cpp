/*
 * These tests check how a text spec becomes a viewer input event, how input enters the viewer's
 * bounded ring, and how the latest frame is served as JSON with base64 pixels. The kind letters m,
 * b, w and k map to 0 to 3.
 */
#include "shell/screen_commands.h"

#include <gtest/gtest.h>

namespace qx::shell {
namespace {

using engine::ViewerInputEvent;

TEST(ScreenInput, ParsesSpecs) {
  struct Case {
    std::string_view spec;
    std::optional<ViewerInputEvent> event;
  };
  // Out-of-range numbers are clamped: button 300 becomes 255, 1e12 becomes the largest 32-bit key,
  // and -3 becomes 0. Extra trailing fields are ignored. A missing field, a leading space, nan or
  // an unknown kind rejects the spec.
  const Case cases[] = {
      {"m,0.5000,0.2500", ViewerInputEvent{0, 0, false, 0, 0.5, 0.25}},
      {"b,300,1", ViewerInputEvent{1, 255, true, 0, 0, 0}},
      {"b,2,0", ViewerInputEvent{1, 2, false, 0, 0, 0}},
      {"w,-1,+2e0,extra", ViewerInputEvent{2, 0, false, 0, -1, 2}},
      {"k,65,1,2", ViewerInputEvent{3, 2, true, 65, 0, 0}},
      {"k,1e12,1,-3", ViewerInputEvent{3, 0, true, 4294967295u, 0, 0}},
      {"m,0.5", std::nullopt},
      {"x,1,2", std::nullopt},
      {"mm,1,2", std::nullopt},
      {"m, 1,2", std::nullopt},
      {"m,nan,1", std::nullopt},
      {"k,65,1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(parse_viewer_input_spec(c.spec), c.event);
  }
}

TEST(ScreenInput, MovesCoalesceAndTheRingIsBounded) {
  engine::ScreenViewer viewer;
  const std::uint64_t session = viewer.input.begin_session();
  // Two moves in a row merge into one entry that keeps the later position, 0.2. A move after a
  // button starts a new entry, which gives 3 entries.
  screen_input(viewer, "m,0.1,0.1");
  screen_input(viewer, "m,0.2,0.2");
  EXPECT_EQ(viewer.input.size(), 1u);
  screen_input(viewer, "b,0,1");
  screen_input(viewer, "m,0.3,0.3");
  const auto drained = viewer.input.drain(session);
  ASSERT_EQ(drained.size(), 3u);
  EXPECT_EQ(drained[0].a, 0.2);

  // 257 key events leave the ring at exactly its capacity.
  for (int i = 0; i < 257; ++i)
    screen_input(viewer, "k,65,1,0");
  EXPECT_EQ(viewer.input.size(), engine::kViewerInputCapacity);
}

TEST(ScreenFrame, NullBeforeTheFirstFrameThenBase64) {
  engine::ScreenViewer viewer;
  EXPECT_EQ(screen_frame_json(viewer), "null");
  viewer.frame.publish(engine::ScreenFrame{7, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}});
  EXPECT_EQ(screen_frame_json(viewer), R"({"w":2,"h":1,"seq":7,"b64":"AQIDBAUGBwg="})");
  // Two bytes encode with one '=' of padding. Three bytes need none.
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{'M', 'a'}), "TWE=");
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{'M', 'a', 'n'}), "TWFu");
}

}  // namespace
}  // namespace qx::shell
