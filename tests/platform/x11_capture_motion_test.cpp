// The X11 capture's motion as a low-level hook gives it: unclamped at the screen's edge,
// whole however fast it comes while control is on the peer, nothing asked of the server
// while nothing happens, and this program's own injection not taken for the user's.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_injected_input.h"
#include "platform/linux/x11_input_capture.h"
#include "platform/linux/x11_input_sink.h"
#include "platform/xvfb_server.h"
#include "support/eventually.h"
#include "support/print_captured_event.h"
#include "support/receive_captured.h"

// Last: Xlib defines names (None, Status) that other headers use.
#include <X11/extensions/XTest.h>

namespace qx::platform {
namespace {

using namespace std::chrono_literals;
using qx::test::eventually;

constexpr auto kWait = 5s;  // an upper bound only
constexpr ScreenSize kScreen{1280, 800};
constexpr ScreenPoint kCentre{640, 400};

std::vector<CapturedEvent> receive(CaptureReceiver& events, std::size_t count) {
  return test::receive_captured(events, count, kWait);
}

// A user's mouse, as XTest moves it: by steps.
class XTestMouse {
 public:
  explicit XTestMouse(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~XTestMouse() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }
  // Sent without waiting for each: as fast as the server takes them.
  void move_by(int dx, int dy, int times = 1) {
    for (int i = 0; i < times; ++i)
      XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
    XSync(display_, False);
  }
  void move_to(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  void key(unsigned keycode) {
    XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

class X11CaptureMotion : public testing::Test {
 protected:
  void SetUp() override {
    if (!server_.running()) GTEST_SKIP() << server_.problem();
    ASSERT_TRUE(mouse_.open());
  }

  std::unique_ptr<X11InputCapture> open_capture(X11CaptureOptions options = {}) {
    auto capture = X11InputCapture::open(server_.display(), std::move(options));
    EXPECT_TRUE(capture.has_value());
    return capture ? std::move(*capture) : nullptr;
  }

  test::XvfbServer server_{"1280x800x24"};
  XTestMouse mouse_{server_.display()};
};

TEST_F(X11CaptureMotion, APushAgainstTheEdgeGoesPastIt) {
  auto capture = open_capture();
  auto [tx, rx] = core::make_channel<CapturedEvent>();
  ASSERT_TRUE(capture->start(std::move(tx)));
  ASSERT_TRUE(capture->warp({1279, 300}));
  receive(rx, 1);

  // Each push is a point of its own past the edge, as resting there is what moves control.
  for (int x : {1289, 1299, 1309}) {
    mouse_.move_by(10, 0);
    EXPECT_EQ(receive(rx, 1), (std::vector<CapturedEvent>{{net::MouseMove{10, 0}, {{x, 300}}}}));
  }
  // Back inward from the edge, where the pointer really is.
  mouse_.move_by(-5, 2);
  EXPECT_EQ(receive(rx, 1),
            (std::vector<CapturedEvent>{{net::MouseMove{1274 - 1309, 2}, {{1274, 302}}}}));
  // The same at the top edge, and a fast push made of many steps adds up.
  ASSERT_TRUE(capture->warp({200, 0}));
  receive(rx, 1);
  mouse_.move_by(0, -1, 40);
  ASSERT_TRUE(eventually([&] {
    auto event = rx.try_recv();
    return event && event->point == ScreenPoint{200, -40};
  }));
  capture->stop();
}

// While control is on the peer the session measures each point from where its last warp put
// the pointer, and warps it back to the centre after every move it took. However fast the
// moves come, what the session adds up is what the mouse moved, whether the capture's thread
// reads them or the session's own.
TEST_F(X11CaptureMotion, AFastBurstOnThePeerArrivesWhole) {
  for (const bool lent : {false, true}) {
    SCOPED_TRACE(lent ? "read on the session's thread" : "read on the capture's thread");
    // The session here always warps: a busy machine must not make the capture give up on it.
    auto capture = open_capture({.warp_wait = 1h});
    auto [tx, rx] = core::make_channel<CapturedEvent>();
    ASSERT_TRUE(capture->start(std::move(tx)));
    capture->set_swallow(true);
    ASSERT_TRUE(capture->warp(kCentre));

    std::atomic<long> sum_x{0};
    std::atomic<long> sum_y{0};
    std::atomic<bool> done{false};
    std::jthread session([&] {
      std::optional<InputLoan> loan;
      if (lent) loan.emplace(*capture);
      ScreenPoint reference = kCentre;
      while (!done.load()) {
        auto event = loan ? loan->next(rx, 10ms) : rx.recv_for(10ms);
        if (!event) continue;
        bool moved = false;
        for (;;) {
          // The warp's own point (where the warp put the pointer) is no move.
          if (event->point && std::holds_alternative<net::MouseMove>(event->message) &&
              *event->point != reference) {
            sum_x += event->point->x - reference.x;
            sum_y += event->point->y - reference.y;
            reference = *event->point;
            moved = true;
          }
          auto more = rx.try_recv();
          if (!more) break;
          event = std::move(more);
        }
        if (moved) {
          ASSERT_TRUE(capture->warp(kCentre));
          reference = kCentre;
        }
      }
    });

    // Far more than the screen holds, in steps that reach the edge long before any warp.
    mouse_.move_by(1, 0, 3000);
    mouse_.move_by(-2, 1, 1500);
    mouse_.move_by(0, -3, 700);
    EXPECT_TRUE(eventually([&] { return sum_x.load() == 0 && sum_y.load() == -600; }, kWait))
        << sum_x.load() << "," << sum_y.load();
    done.store(true);
    session.join();
    capture->set_swallow(false);
    capture->stop();
  }
}

// XTest's motion does not say whether it is a step or a point. Moves by small steps are
// reported before their positions come in, taken for steps like the moves before them; a move
// to a point among them is measured from where the pointer was all the same.
TEST_F(X11CaptureMotion, AMoveToAPointAmongStepsAddsUpAsWell) {
  auto capture = open_capture({.warp_wait = 1h});
  auto [tx, rx] = core::make_channel<CapturedEvent>();
  ASSERT_TRUE(capture->start(std::move(tx)));
  capture->set_swallow(true);
  ASSERT_TRUE(capture->warp(kCentre));

  // A session that warps back to the centre after every move, adding up what it took.
  ScreenPoint sum{0, 0};
  ScreenPoint reference = kCentre;
  const auto take_until = [&](ScreenPoint wanted) {
    return eventually([&] {
      while (auto event = rx.try_recv()) {
        if (!event->point || !std::holds_alternative<net::MouseMove>(event->message) ||
            *event->point == reference) {
          continue;
        }
        sum = {sum.x + event->point->x - reference.x, sum.y + event->point->y - reference.y};
        EXPECT_TRUE(capture->warp(kCentre));
        reference = kCentre;
      }
      return sum == wanted;
    });
  };

  mouse_.move_by(1, 0, 5);
  ASSERT_TRUE(take_until({5, 0})) << sum.x << "," << sum.y;
  // Measured from the centre once the last warp is done.
  auto watcher = x11::Connection::open(server_.display());
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE(eventually([&] { return watcher->pointer() == kCentre; }));
  mouse_.move_to(10, 20);  // small enough to be taken for a step at first
  ASSERT_TRUE(take_until({5 + 10 - kCentre.x, 20 - kCentre.y})) << sum.x << "," << sum.y;
  mouse_.move_by(2, 3);
  mouse_.move_by(-1, 0);
  EXPECT_TRUE(take_until({6 + 10 - kCentre.x, 23 - kCentre.y})) << sum.x << "," << sum.y;
  capture->set_swallow(false);
  capture->stop();
}

// A session that borrows the reading gets each event on its own thread, while the capture's
// thread stands aside; given back, the capture's thread reads again.
TEST_F(X11CaptureMotion, InputLentToTheSessionIsReadOnItsThread) {
  auto capture = open_capture();
  auto [tx, rx] = core::make_channel<CapturedEvent>();
  ASSERT_TRUE(capture->start(std::move(tx)));
  {
    InputLoan loan(*capture);
    ASSERT_TRUE(loan.lent());
    // The thread leaves its wait once to stand aside.
    ASSERT_TRUE(eventually([&, seen = capture->wakeups()]() mutable {
      const auto now = std::exchange(seen, capture->wakeups());
      std::this_thread::sleep_for(20ms);
      return now == capture->wakeups();
    }));
    const std::uint64_t wakeups = capture->wakeups();
    for (int i = 0; i < 3; ++i) {
      mouse_.move_by(2, 1);
      auto event = loan.next(rx, kWait);
      ASSERT_TRUE(event.has_value());
      EXPECT_EQ(event->message, (net::Message{net::MouseMove{2, 1}}));
    }
    mouse_.key(56);  // b
    auto event = loan.next(rx, kWait);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->message, (net::Message{net::Key{0x42, true, 0}}));
    EXPECT_EQ(capture->wakeups(), wakeups) << "the capture's thread stood aside";
    EXPECT_EQ(loan.next(rx, kWait)->message, (net::Message{net::Key{0x42, false, 0}}));
  }
  mouse_.move_by(-1, 0);
  EXPECT_EQ(receive(rx, 1).at(0).message, (net::Message{net::MouseMove{-1, 0}}));
  capture->stop();
}

// A stop, or a newer session's start, ends a lent read at once: its events are closed.
TEST_F(X11CaptureMotion, AStopOrANewerStartEndsALentReadAtOnce) {
  for (const bool newer : {false, true}) {
    SCOPED_TRACE(newer ? "a newer start" : "a stop");
    auto capture = open_capture();
    auto [tx, rx] = core::make_channel<CapturedEvent>();
    ASSERT_TRUE(capture->start(std::move(tx)));
    auto [newer_tx, newer_rx] = core::make_channel<CapturedEvent>();
    InputLoan loan(*capture);
    std::jthread other([&] {
      std::this_thread::sleep_for(50ms);
      if (newer) {
        EXPECT_TRUE(capture->start(std::move(newer_tx)));
      } else {
        capture->stop();
      }
    });
    const auto started = std::chrono::steady_clock::now();
    // A wait may end early with nothing; one that nothing ended would outlast kWait.
    for (;;) {
      auto event = loan.next(rx, 2 * kWait);
      if (!event && event.error() == core::RecvError::Closed) break;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, kWait);
    other.join();
    capture->stop();
  }
}

TEST_F(X11CaptureMotion, AQuietCaptureNeitherWakesNorAsksTheServer) {
  auto capture = open_capture();
  auto [tx, rx] = core::make_channel<CapturedEvent>();
  ASSERT_TRUE(capture->start(std::move(tx)));
  mouse_.move_by(3, 3);
  ASSERT_EQ(receive(rx, 1).size(), 1u);

  const std::uint64_t wakeups = capture->wakeups();
  const std::uint64_t requests = capture->requests_sent();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(capture->wakeups(), wakeups);
  EXPECT_EQ(capture->requests_sent(), requests);
  capture->stop();
}

// This program's own injection (on a peer's behalf) comes back as raw events from XTest's
// device, as a second program driving the display with XTest would: only the echo of what
// the sink put in is left out.
TEST_F(X11CaptureMotion, OurOwnInjectionIsNotTheUsersInput) {
  auto echoes = std::make_shared<x11::InjectedInputLog>();
  auto sink = X11InputSink::open(server_.display(), echoes);
  ASSERT_TRUE(sink.has_value());
  auto capture = open_capture({.echoes = echoes});
  auto [tx, rx] = core::make_channel<CapturedEvent>();
  ASSERT_TRUE(capture->start(std::move(tx)));
  ASSERT_TRUE(capture->warp({100, 100}));
  receive(rx, 1);

  const SyntheticInput injected[] = {
      MouseInput{0, 0, 0, kMouseMove | kMouseAbsolute},  // the left edge's top
      MouseInput{0, 0, 0, kMouseLeftDown},
      MouseInput{0, 0, 0, kMouseLeftUp},
      MouseInput{0, 0, 120, kMouseWheel},
      KeyboardInput{0x41, 0, 0},
      KeyboardInput{0x41, 0, kKeyUp},
  };
  ASSERT_EQ((*sink)->inject(injected), std::size(injected));

  // The user's own input after it is seen, measured from where the injection left the
  // pointer; the echoes before it are not.
  mouse_.move_by(7, 3);
  mouse_.key(56);  // b
  EXPECT_EQ(receive(rx, 3), (std::vector<CapturedEvent>{
                                {net::MouseMove{-93, -97}, {{7, 3}}},
                                {net::Key{0x42, true, 0}, std::nullopt},
                                {net::Key{0x42, false, 0}, std::nullopt},
                            }));
  EXPECT_EQ(echoes->size(), 0u) << "every echo was met";
  capture->stop();
}

// Records the capture never met go: a late echo, or input that only looks like one, is then
// the user's again; and a capture that never runs does not let the log grow.
TEST(InjectedInputLog, KeepsRecordsForAWhileAndOnlySoMany) {
  using Kind = x11::InjectedInput::Kind;
  x11::InjectedInputLog gone(std::chrono::milliseconds(0));
  gone.record({Kind::Key, 38, 0, true});
  std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(gone.take(Kind::Key, 38, true));

  x11::InjectedInputLog log(1h, 3);
  for (int x : {1, 2, 3, 4})
    log.record({Kind::MoveTo, x, 7});
  EXPECT_EQ(log.size(), 3u);
  EXPECT_FALSE(log.take_motion(1, 7)) << "the oldest went first";
  EXPECT_EQ(log.take_motion(3, 7), (x11::InjectedInput{Kind::MoveTo, 3, 7}));
  EXPECT_FALSE(log.take(Kind::Button, 3, true)) << "a button is no move";
  EXPECT_EQ(log.size(), 2u);
}

}  // namespace
}  // namespace qx::platform
