#include "platform/screen_capture.h"

#include <gtest/gtest.h>

#include "platform/fake/scripted_screen_capture.h"

namespace qx::platform {
namespace {

TEST(CaptureSize, ScalesWideScreensToTheLimit) {
  struct Case {
    ScreenSize screen;
    ScreenSize captured;
  };
  const Case cases[] = {
      {{1024, 768}, {1024, 768}}, {{1025, 800}, {1024, 799}}, {{1920, 1080}, {1024, 576}},
      {{1366, 768}, {1024, 575}}, {{1122, 10}, {1023, 9}},    {{800, 600}, {800, 600}},
      {{4000, 1}, {1024, 1}},     {{1, 1}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.screen.width << "x" << c.screen.height);
    EXPECT_EQ(capture_size(c.screen), c.captured);
  }
}

TEST(ScaleBgrxToRgba, SwapsChannelsAndPicksPixels) {
  // Two rows of four pixels, each row padded to 20 bytes; pixel p of row r is (b, g, r) =
  // (p, 10 + p, 20 + r) with a junk fourth byte.
  std::vector<std::uint8_t> source(40, 0xee);
  for (std::uint8_t r = 0; r < 2; ++r) {
    for (std::uint8_t p = 0; p < 4; ++p) {
      std::uint8_t* px = source.data() + r * 20 + p * 4;
      px[0] = p;
      px[1] = static_cast<std::uint8_t>(10 + p);
      px[2] = static_cast<std::uint8_t>(20 + r);
      px[3] = 0x11;
    }
  }
  const RgbaFrame same = scale_bgrx_to_rgba(source, {4, 2}, 20, {4, 2});
  EXPECT_EQ(same.width, 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(same.pixels.begin() + 16, same.pixels.begin() + 24),
            (std::vector<std::uint8_t>{21, 10, 0, 255, 21, 11, 1, 255}));

  const RgbaFrame half = scale_bgrx_to_rgba(source, {4, 2}, 20, {2, 1});
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{20, 10, 0, 255, 20, 12, 2, 255}));

  const RgbaFrame cut = scale_bgrx_to_rgba(std::span(source).first(35), {4, 2}, 20, {2, 1});
  EXPECT_EQ(cut.pixels, std::vector<std::uint8_t>(8, 0));
}

TEST(ScriptedScreenCapture, PlaysTheScriptAndKeepsTheLastResult) {
  fake::ScriptedScreenCapture screen;
  EXPECT_FALSE(screen.capture().has_value());
  const RgbaFrame red = fake::solid_frame(2, 1, 255, 0, 0);
  screen.fail();
  screen.show(red);
  int last_hook = 0;
  screen.on_capture([&](int n) { last_hook = n; });
  EXPECT_EQ(screen.capture().error().kind, PlatformError::Kind::ScreenCapture);
  EXPECT_EQ(screen.capture(), red);
  EXPECT_EQ(screen.capture(), red);
  EXPECT_EQ(screen.captures(), 4);
  EXPECT_EQ(last_hook, 4);
  EXPECT_EQ(red.pixels, (std::vector<std::uint8_t>{255, 0, 0, 255, 255, 0, 0, 255}));
}

}  // namespace
}  // namespace qx::platform
