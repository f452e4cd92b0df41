// Google Test comes before the X headers, whose macros (None, Bool, ...) would break it.
#include <gtest/gtest.h>

#include <array>

#include "platform/linux/x11_screen_capture.h"
#include "platform/xvfb_server.h"

namespace qx::platform {
namespace {

// Paints the root window of `display`: a dark blue background and one orange rectangle.
bool paint_root(const std::string& display) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (dpy == nullptr) return false;
  const Window root = DefaultRootWindow(dpy);
  XSetWindowBackground(dpy, root, 0x102040);
  XClearWindow(dpy, root);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetForeground(dpy, gc, 0xff8000);
  XFillRectangle(dpy, root, gc, 200, 100, 400, 300);
  XFreeGC(dpy, gc);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

std::array<std::uint8_t, 4> pixel_at(const RgbaFrame& frame, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = frame.pixels.data() + (std::size_t{y} * frame.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(X11ScreenCapture, CapturesTheRootWindowScaled) {
  test::XvfbServer server("1280x800x24");
  if (!server.running()) GTEST_SKIP() << server.problem();
  ASSERT_TRUE(paint_root(server.display()));

  X11ScreenCapture screen(server.display());
  auto frame = screen.capture();
  ASSERT_TRUE(frame) << frame.error().display();
  // 1280 x 800 scaled by 0.8: the rectangle (200, 100)-(600, 400) lands on (160, 80)-(480, 320).
  EXPECT_EQ(frame->width, 1024u);
  EXPECT_EQ(frame->height, 640u);
  ASSERT_EQ(frame->pixels.size(), 1024u * 640 * 4);
  EXPECT_EQ(pixel_at(*frame, 10, 10), (std::array<std::uint8_t, 4>{0x10, 0x20, 0x40, 255}));
  EXPECT_EQ(pixel_at(*frame, 300, 200), (std::array<std::uint8_t, 4>{0xff, 0x80, 0x00, 255}));
  EXPECT_EQ(pixel_at(*frame, 479, 319), (std::array<std::uint8_t, 4>{0xff, 0x80, 0x00, 255}));
  EXPECT_EQ(pixel_at(*frame, 481, 321), (std::array<std::uint8_t, 4>{0x10, 0x20, 0x40, 255}));
}

TEST(X11ScreenCapture, ALostDisplayIsAnErrorUntilItIsBack) {
  // Gone on purpose below: no other test's server may take its number over meanwhile.
  auto started = test::start_on_private_number("640x480x24");
  test::XvfbServer& server = *started;
  if (!server.running()) GTEST_SKIP() << server.problem();
  X11ScreenCapture screen(server.display());
  ASSERT_TRUE(screen.capture());
  server.kill();
  // A display that went away is an error, never the end of the process.
  auto lost = screen.capture();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, PlatformError::Kind::ScreenCapture);
  EXPECT_FALSE(screen.capture());

  // The desktop comes back on the same display: the next capture opens it again.
  test::XvfbServer back("320x200x24", std::stoi(server.display().substr(1)));
  if (!back.running()) GTEST_SKIP() << "the display number was taken meanwhile";
  auto frame = screen.capture();
  ASSERT_TRUE(frame) << frame.error().display();
  EXPECT_EQ(frame->width, 320u);
}

}  // namespace
}  // namespace qx::platform
