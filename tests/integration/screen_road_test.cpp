// The screen viewer's road with two real engines: A opens the viewer, B's screen stream
// captures its (scripted) screen and sends key and delta frames over the session, and A's
// receiver assembles them into the frame the viewer shows.

#include <gtest/gtest.h>

#include "engine/screen/screen_service.h"
#include "engine/screen/screen_stream.h"
#include "engine_node.h"
#include "platform/fake/scripted_screen_capture.h"

namespace qx::integration {
namespace {

using platform::RgbaFrame;

bool shows(engine::ScreenViewer& viewer, const RgbaFrame& frame) {
  const auto shown = viewer.frame.latest();
  return shown && shown->w == frame.width && shown->h == frame.height &&
         shown->pixels == frame.pixels;
}

TEST(ScreenRoad, TheViewerShowsThePeersScreenAsItChanges) {
  EngineNode a{"a", "Alpha", "127.0.0.8"};
  EngineNode b{"b", "Bravo", "127.0.0.9"};
  const RgbaFrame first = platform::fake::desktop_frame(320, 180, 1);
  RgbaFrame second = first;
  platform::fake::paint_rect(second, 40, 30, 24, 12, 250, 10, 10);
  // The change is small enough that B sends it as a delta frame.
  engine::FrameEncoder expect;
  ASSERT_EQ(expect.encode(first)->flags, engine::kKeyFrameFlag);
  expect.sent(first);
  ASSERT_EQ(expect.encode(second)->flags, 0);

  std::atomic<bool> changed{false};
  engine::install_screen_stream(*b.context, [&] {
    auto screen = std::make_unique<platform::fake::ScriptedScreenCapture>(first);
    // The screen changes only once A has seen the first picture.
    screen->on_capture([&, s = screen.get()](int) {
      if (changed.exchange(false)) s->show(second);
    });
    return screen;
  });
  b.start(b.settings_with({a.record(-192, "tok-ab", false)}));
  a.start(a.settings_with({b.record(192, "tok-ab")}));
  ASSERT_TRUE(a.eventually_phase("connected")) << "A's log:\n"
                                               << a.log_text() << "B's log:\n"
                                               << b.log_text();

  engine::ScreenViewer& viewer = a.context->screen_viewer;
  EXPECT_FALSE(viewer.frame.latest());
  viewer.viewing = true;
  ASSERT_TRUE(eventually([&] { return shows(viewer, first); }));
  changed = true;
  ASSERT_TRUE(eventually([&] { return shows(viewer, second); }));

  // Closing the viewer stops B's stream; the last picture stays until the session ends.
  viewer.viewing = false;
  ASSERT_TRUE(b.eventually_logged("screen stream: stopped"));
  EXPECT_TRUE(shows(viewer, second));
  a.stop();
  EXPECT_TRUE(eventually([&] { return !viewer.frame.latest(); }));
}

}  // namespace
}  // namespace qx::integration
