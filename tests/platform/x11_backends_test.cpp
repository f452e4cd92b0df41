#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ostream>
#include <type_traits>
#include <variant>

#include "platform/linux/desktop_backends.h"
#include "platform/linux/x11_input_capture.h"
#include "platform/linux/x11_input_sink.h"
#include "platform/x_test_client.h"
#include "platform/xvfb_server.h"
#include "support/print_captured_event.h"
#include "support/receive_captured.h"
#include "support/temp_dir.h"

namespace qx::platform {
namespace {

using namespace std::chrono_literals;
using Seen = test::XTestClient::Seen;

constexpr auto kWait = 5s;  // an upper bound only: every wait returns as soon as input arrived

std::vector<CapturedEvent> receive(CaptureReceiver& events, std::size_t count) {
  return test::receive_captured(events, count, kWait);
}

// Normalised absolute coordinate of a pixel, as the injector computes it.
std::int32_t normalised(int pixel, int size) {
  return static_cast<std::int32_t>(std::lround(pixel * 65535.0 / (size - 1)));
}

class X11Backends : public testing::Test {
 protected:
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << server_.problem();
    ASSERT_TRUE(client_.connected());
  }

  std::unique_ptr<X11InputCapture> open_capture() {
    auto capture = X11InputCapture::open(server_.display());
    EXPECT_TRUE(capture.has_value());
    return capture ? std::move(*capture) : nullptr;
  }

  bool xdotool(std::vector<std::string> args) { return test::xdotool(server_.display(), args); }

  test::XvfbServer server_;
  test::XTestClient client_{server_.display()};
};

TEST_F(X11Backends, CaptureDeliversWhatTheHooksWould) {
  if (!test::xdotool_installed()) GTEST_SKIP() << "xdotool is not installed";
  auto capture = open_capture();
  auto [tx, rx] = core::make_channel<CapturedEvent>();
  ASSERT_TRUE(capture->start(std::move(tx)));
  const ScreenPoint start = *client_.pointer();

  const ScreenPoint p{110, 105};
  using net::ButtonCode;
  struct Step {
    std::vector<std::string> xdotool;
    std::vector<CapturedEvent> events;
  };
  const Step steps[] = {
      // A warp by another program is seen too, from where the pointer was at the start.
      {{"mousemove", "100", "100"},
       {{net::MouseMove{100.0 - start.x, 100.0 - start.y}, ScreenPoint{100, 100}}}},
      {{"mousemove_relative", "--", "10", "5"}, {{net::MouseMove{10, 5}, p}}},
      {{"click", "1"},
       {{net::MouseButton{ButtonCode::Left, true}, p},
        {net::MouseButton{ButtonCode::Left, false}, p}}},
      {{"click", "3"},
       {{net::MouseButton{ButtonCode::Right, true}, p},
        {net::MouseButton{ButtonCode::Right, false}, p}}},
      {{"click", "2"},
       {{net::MouseButton{ButtonCode::Middle, true}, p},
        {net::MouseButton{ButtonCode::Middle, false}, p}}},
      {{"click", "4"}, {{net::MouseWheel{0, 1}, p}}},
      {{"click", "5"}, {{net::MouseWheel{0, -1}, p}}},
      {{"click", "6"}, {{net::MouseWheel{-1, 0}, p}}},
      {{"click", "7"}, {{net::MouseWheel{1, 0}, p}}},
      {{"click", "8"},
       {{net::MouseButton{ButtonCode::Back, true}, p},
        {net::MouseButton{ButtonCode::Back, false}, p}}},
      {{"click", "9"},
       {{net::MouseButton{ButtonCode::Forward, true}, p},
        {net::MouseButton{ButtonCode::Forward, false}, p}}},
      {{"keydown", "shift", "keydown", "a", "keyup", "a", "keyup", "shift"},
       {{net::Key{0xA0, true, 0}, std::nullopt},
        {net::Key{0x41, true, 1}, std::nullopt},
        {net::Key{0x41, false, 1}, std::nullopt},
        {net::Key{0xA0, false, 1}, std::nullopt}}},
      {{"keydown", "ctrl", "keydown", "Home", "keyup", "Home", "keyup", "ctrl"},
       {{net::Key{0xA2, true, 0}, std::nullopt},
        {net::Key{0x24, true, 2}, std::nullopt},
        {net::Key{0x24, false, 2}, std::nullopt},
        {net::Key{0xA2, false, 2}, std::nullopt}}},
      {{"key", "F5", "7", "Super_L"},
       {{net::Key{0x74, true, 0}, std::nullopt},
        {net::Key{0x74, false, 0}, std::nullopt},
        {net::Key{0x37, true, 0}, std::nullopt},
        {net::Key{0x37, false, 0}, std::nullopt},
        {net::Key{0x5B, true, 0}, std::nullopt},
        {net::Key{0x5B, false, 8}, std::nullopt}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.xdotool.front() + " " + step.xdotool.back());
    ASSERT_TRUE(xdotool(step.xdotool));
    EXPECT_EQ(receive(rx, step.events.size()), step.events);
  }

  capture->stop();
  EXPECT_EQ(rx.recv_for(kWait).error(), core::RecvError::Closed);
}

TEST_F(X11Backends, EachCaptureStartsFromTheModifiersDownAtItsStart) {
  if (!test::xdotool_installed()) GTEST_SKIP() << "xdotool is not installed";
  auto capture = open_capture();
  {
    // Ctrl goes down during one capture and comes up while none runs.
    auto [tx, rx] = core::make_channel<CapturedEvent>();
    ASSERT_TRUE(capture->start(std::move(tx)));
    ASSERT_TRUE(xdotool({"keydown", "ctrl"}));
    ASSERT_EQ(receive(rx, 1).size(), 1u);
    capture->stop();
    ASSERT_TRUE(xdotool({"keyup", "ctrl"}));
  }
  {
    auto [tx, rx] = core::make_channel<CapturedEvent>();
    ASSERT_TRUE(capture->start(std::move(tx)));
    ASSERT_TRUE(xdotool({"key", "a"}));
    EXPECT_EQ(receive(rx, 2),
              (std::vector<CapturedEvent>{{net::Key{0x41, true, 0}, std::nullopt},
                                          {net::Key{0x41, false, 0}, std::nullopt}}))
        << "no Ctrl is down";
    capture->stop();
  }
  {
    // Shift held before the capture starts counts in its chords, and its release is seen.
    ASSERT_TRUE(xdotool({"keydown", "shift"}));
    auto [tx, rx] = core::make_channel<CapturedEvent>();
    ASSERT_TRUE(capture->start(std::move(tx)));
    ASSERT_TRUE(xdotool({"key", "a", "keyup", "shift"}));
    EXPECT_EQ(receive(rx, 3),
              (std::vector<CapturedEvent>{{net::Key{0x41, true, 1}, std::nullopt},
                                          {net::Key{0x41, false, 1}, std::nullopt},
                                          {net::Key{0xA0, false, 1}, std::nullopt}}));
    capture->stop();
  }
}

TEST_F(X11Backends, SwallowKeepsInputFromTheDesktopAndReleasesIt) {
  if (!test::xdotool_installed()) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_TRUE(client_.show_window());
  auto capture = open_capture();
  auto [tx, rx] = core::make_channel<CapturedEvent>();
  ASSERT_TRUE(capture->start(std::move(tx)));

  capture->set_swallow(true);
  EXPECT_TRUE(capture->swallowing());
  EXPECT_FALSE(client_.pointer_grab_free());
  EXPECT_FALSE(client_.keyboard_grab_free());
  ASSERT_TRUE(xdotool({"click", "1"}));
  ASSERT_TRUE(xdotool({"key", "b"}));
  // The capture still sees everything; once it has, the window would have too.
  EXPECT_EQ(receive(rx, 4).size(), 4u);
  EXPECT_EQ(client_.take_events(), std::vector<Seen>{});

  capture->set_swallow(false);
  EXPECT_TRUE(client_.pointer_grab_free());
  EXPECT_TRUE(client_.keyboard_grab_free());
  ASSERT_TRUE(xdotool({"click", "1"}));
  EXPECT_EQ(receive(rx, 2).size(), 2u);
  EXPECT_EQ(client_.wait_events(2, kWait),
            (std::vector<Seen>{{Seen::Kind::ButtonDown, 1}, {Seen::Kind::ButtonUp, 1}}));

  // Stopping gives the desktop back but leaves the flag to its owner; the next capture
  // swallows again.
  capture->set_swallow(true);
  capture->stop();
  EXPECT_TRUE(capture->swallowing());
  EXPECT_TRUE(client_.pointer_grab_free());
  auto [tx2, rx2] = core::make_channel<CapturedEvent>();
  ASSERT_TRUE(capture->start(std::move(tx2)));
  EXPECT_FALSE(client_.keyboard_grab_free());
  capture->set_swallow(false);
  capture->stop();
}

TEST_F(X11Backends, WarpMovesThePointerAndIsSeenAsAMove) {
  auto capture = open_capture();
  ASSERT_TRUE(capture->warp({300, 200}));
  EXPECT_EQ(client_.pointer(), (ScreenPoint{300, 200}));

  auto [tx, rx] = core::make_channel<CapturedEvent>();
  ASSERT_TRUE(capture->start(std::move(tx)));
  ASSERT_TRUE(capture->warp({20, 30}));
  EXPECT_EQ(client_.pointer(), (ScreenPoint{20, 30}));
  EXPECT_EQ(receive(rx, 1),
            (std::vector<CapturedEvent>{{net::MouseMove{-280, -170}, ScreenPoint{20, 30}}}));
  capture->stop();
}

TEST_F(X11Backends, SinkInjectsWhatASmallClientSees) {
  ASSERT_TRUE(client_.show_window());
  auto sink = X11InputSink::open(server_.display());
  ASSERT_TRUE(sink.has_value());
  auto& s = **sink;
  EXPECT_EQ(s.screen_size(), (ScreenSize{1280, 800}));

  const SyntheticInput move[] = {
      MouseInput{normalised(1000, 1280), normalised(200, 800), 0, kMouseMove | kMouseAbsolute}};
  ASSERT_EQ(s.inject(move), 1u);
  EXPECT_EQ(client_.pointer(), (ScreenPoint{1000, 200}));
  EXPECT_EQ(s.cursor_position(), (ScreenPoint{1000, 200}));

  const SyntheticInput input[] = {
      MouseInput{0, 0, 0, kMouseLeftDown},
      MouseInput{0, 0, 0, kMouseLeftUp},
      MouseInput{0, 0, 2, kMouseXDown},
      MouseInput{0, 0, 2, kMouseXUp},
      MouseInput{0, 0, -120, kMouseWheel},
      KeyboardInput{0xA0, 0, 0},
      KeyboardInput{0x41, 0, 0},
      KeyboardInput{0x41, 0, kKeyUp},
      KeyboardInput{0xA0, 0, kKeyUp},
      KeyboardInput{0x24, 0, kKeyExtended},
      KeyboardInput{0x24, 0, kKeyExtended | kKeyUp},
  };
  ASSERT_EQ(s.inject(input), std::size(input));
  using K = Seen::Kind;
  const std::vector<Seen> expected = {
      {K::ButtonDown, 1},       {K::ButtonUp, 1},
      {K::ButtonDown, 9},       {K::ButtonUp, 9},
      {K::ButtonDown, 5},       {K::ButtonUp, 5},
      {K::KeyDown, XK_Shift_L}, {K::KeyDown, XK_a, true},
      {K::KeyUp, XK_a, true},   {K::KeyUp, XK_Shift_L, true},
      {K::KeyDown, XK_Home},    {K::KeyUp, XK_Home},
  };
  EXPECT_EQ(client_.wait_events(expected.size(), kWait), expected);
}

TEST_F(X11Backends, SinkCountsOnlyWhatWentIn) {
  auto sink = X11InputSink::open(server_.display());
  ASSERT_TRUE(sink.has_value());
  const SyntheticInput input[] = {
      KeyboardInput{0x42, 0, 0},
      KeyboardInput{0xFF, 0, 0},  // no key gives this code
      KeyboardInput{0x42, 0, kKeyUp},
  };
  EXPECT_EQ((*sink)->inject(input), 1u);
  EXPECT_EQ((*sink)->inject(std::span(input).last(1)), 1u);
}

TEST(X11Display, ALostDisplayEndsTheCaptureAndRefusesInput) {
  for (const bool lent : {false, true}) {
    SCOPED_TRACE(lent ? "read on the session's thread" : "read on the capture's thread");
    auto started = test::start_on_private_number("640x480x24");
    test::XvfbServer& server = *started;
    if (!server.running()) GTEST_SKIP() << server.problem();
    auto capture = X11InputCapture::open(server.display());
    auto sink = X11InputSink::open(server.display());
    ASSERT_TRUE(capture && sink);
    auto [tx, rx] = core::make_channel<CapturedEvent>();
    ASSERT_TRUE((*capture)->start(std::move(tx)));
    std::optional<InputLoan> loan;
    if (lent) loan.emplace(**capture);

    server.kill();
    // The session sees its events end, as when the capture is stopped.
    for (;;) {
      auto event = loan ? loan->next(rx, kWait) : rx.recv_for(kWait);
      if (event) continue;
      ASSERT_EQ(event.error(), core::RecvError::Closed);
      break;
    }
    const SyntheticInput key[] = {KeyboardInput{0x41, 0, 0}};
    EXPECT_EQ((*sink)->inject(key), 0u);
    EXPECT_EQ((*sink)->screen_size(), (ScreenSize{}));
    // Tried again while the session still holds the reading: the display is gone all the same.
    auto [tx2, rx2] = core::make_channel<CapturedEvent>();
    EXPECT_FALSE((*capture)->start(std::move(tx2)));
    EXPECT_FALSE((*capture)->warp({1, 1}));
    loan.reset();
    (*capture)->stop();
  }
}

TEST_F(X11Backends, FactoryPicksTheDisplay) {
  auto backends = open_desktop_backends(server_.display());
  EXPECT_EQ(backends.display, server_.display());
  EXPECT_EQ(backends.unavailable, "");
  const core::LocalMachine info = local_machine_info(*backends.machine);
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.width, 1280u);
  EXPECT_EQ(info.height, 800u);
  EXPECT_EQ(backends.sink->screen_size(), (ScreenSize{1280, 800}));
  auto [tx, rx] = core::make_channel<CapturedEvent>();
  EXPECT_TRUE(backends.capture->start(std::move(tx)));
  backends.capture->stop();
}

TEST(DesktopBackends, WithoutADisplayInputFailsClearly) {
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  struct Case {
    std::string display;
    std::string reason;
  };
  // No server of this machine listens on a display number this high.
  const Case cases[] = {
      {"", "DISPLAY is not set"},
      {":59999", "cannot open X display \":59999\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto backends = open_desktop_backends(c.display);
    EXPECT_EQ(backends.display, "");
    EXPECT_EQ(backends.unavailable, c.reason);

    auto [tx, rx] = core::make_channel<CapturedEvent>();
    auto started = start_capture(*backends.capture, std::move(tx));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().display(),
              "unsupported on Windows stage: keyboard and mouse capture without a display (" +
                  c.reason + ")");
    EXPECT_EQ(rx.try_recv().error(), core::RecvError::Closed);

    const SyntheticInput probe[] = {MouseInput{0, 0, 0, kMouseMove | kMouseAbsolute}};
    EXPECT_EQ(backends.sink->inject(probe), 0u);
    EXPECT_EQ(backends.sink->cursor_position(), std::nullopt);
    const core::LocalMachine info = local_machine_info(*backends.machine);
    EXPECT_EQ(info.os, "linux");
    EXPECT_EQ(info.width, 0u);
    EXPECT_FALSE(info.name.empty());
  }
}

}  // namespace
}  // namespace qx::platform
