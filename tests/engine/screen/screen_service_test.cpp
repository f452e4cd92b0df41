/*
 * Checks a whole engine's screen streaming. A controller that authenticates and sends ScreenCtl{1}
 * receives a key frame and then a delta from a scripted capture. After ScreenCtl{0} and another
 * ScreenCtl{1}, a new capture is opened and numbering starts again at 1 with a key frame. Viewer
 * reassembles the received messages with the same FrameAssembler a controller uses.
 */
#include "engine/screen/screen_service.h"

#include <gtest/gtest.h>

#include "engine/screen/frame_assembler.h"
#include "engine/screen/screen_stream.h"
#include "engine/support/engine_harness.h"
#include "platform/fake/scripted_screen_capture.h"

namespace qx::engine {
namespace {

using platform::RgbaFrame;
using testing::EngineHarness;
using testing::RawController;

// What a controller sees of the stream: frames as they complete, with their flags.
struct Viewer {
  ScreenFrameSlot slot;
  FrameAssembler assembler{slot};
  std::uint8_t flags = 0;

  // Reads until a frame completes; none when the stream went quiet or the connection ended.
  std::optional<std::pair<std::uint8_t, ScreenFrame>> next_frame(RawController& ctl) {
    while (auto m = ctl.receive()) {
      // The flags come with the start, so they are kept until the frame's end.
      if (const auto* start = std::get_if<net::FrameStart>(&*m)) flags = start->flags;
      assembler.handle(*m);
      if (std::holds_alternative<net::FrameEnd>(*m)) {
        // Only an end whose seq the slot now holds counts; a dropped frame leaves an older seq
        // there, and reading goes on.
        if (auto shown = slot.latest(); shown && shown->seq == std::get<net::FrameEnd>(*m).seq) {
          return std::pair(flags, *shown);
        }
      }
    }
    return std::nullopt;
  }
};

TEST(ScreenService, AControlledSessionStreamsItsScreenOnRequest) {
  auto timings = testing::fast_timings();
  // A short round keeps the wait between frames short.
  timings.screen_round = std::chrono::milliseconds(5);
  EngineHarness engine(timings);
  const RgbaFrame first = platform::fake::desktop_frame(96, 40, 1);
  RgbaFrame second = first;
  platform::fake::paint_rect(second, 5, 5, 10, 3, 9, 9, 9);
  std::atomic<int> opened{0};
  // Each stream opens its own capture through this factory, and opened counts the openings.
  install_screen_stream(*engine.context, [&] {
    ++opened;
    auto screen = std::make_unique<platform::fake::ScriptedScreenCapture>(first);
    screen->show(second);
    return screen;
  });
  engine.start();

  RawController ctl(engine.port());
  ASSERT_TRUE(ctl.authenticate("token-a"));
  ctl.send(net::ScreenCtl{1});
  Viewer viewer;
  auto frame = viewer.next_frame(ctl);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, kKeyFrameFlag);
  EXPECT_EQ(frame->second, (ScreenFrame{1, 96, 40, first.pixels}));
  frame = viewer.next_frame(ctl);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 0);
  EXPECT_EQ(frame->second, (ScreenFrame{2, 96, 40, second.pixels}));

  // Stopped and asked again: a new stream, numbered from 1 and starting with a key frame.
  ctl.send(net::ScreenCtl{0});
  ctl.send(net::ScreenCtl{1});
  // Frames of the stopped stream may still be in flight, so reading skips ahead to the new
  // stream's frame 1.
  do {
    frame = viewer.next_frame(ctl);
    ASSERT_TRUE(frame);
  } while (frame->second.seq != 1);
  EXPECT_EQ(frame->first, kKeyFrameFlag);
  EXPECT_EQ(opened, 2);
  EXPECT_TRUE(engine.eventually_logged("screen stream: stopped"));
  EXPECT_TRUE(engine.log_has("screen stream: started"));
}

}  // namespace
}  // namespace qx::engine
