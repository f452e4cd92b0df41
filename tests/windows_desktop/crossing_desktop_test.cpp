// Engines on loopback whose keyboard and mouse are this desktop's low-level hooks and
// SendInput, the suite playing the user with SendInput of its own.
// - A controller here drives a peer that only records: keys and a button held here while control
//   moves to the peer, and the hotkey's own keys, are let go here, so that nothing stays down on
//   this desktop and the window with the focus sees the release of every press it saw.
// - Two machines drive each other, this desktop being the driven one: what it injects for its
//   peer never moves its own crossing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "core/engine_log.h"
#include "core/private_file.h"
#include "core/settings.h"
#include "core/settings_store.h"
#include "engine/controller/connect_loop.h"
#include "engine/supervisor/engine.h"
#include "engine/supervisor/engine_context.h"
#include "net/socket.h"
#include "platform/fake/recording_input_sink.h"
#include "platform/fake/scripted_input_capture.h"
#include "platform/windows/windows_input_capture.h"
#include "platform/windows/windows_input_sink.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "windows_desktop/input_test_support.h"

namespace qx::test {
namespace {

using namespace input;
using namespace std::chrono_literals;

constexpr char kIp[] = "127.0.0.1";

std::uint16_t free_port() {
  auto listener = net::TcpListener::bind(*net::SocketAddress::parse(std::string(kIp) + ":0"));
  return listener ? listener->local_address()->port : 0;
}

engine::EngineTimings fast_timings(std::uint16_t port) {
  engine::EngineTimings t;
  t.bind_ip = kIp;
  t.listen_port = port;
  t.first_frame_timeout = 2s;
  t.session_read_timeout = 50ms;
  auto& c = t.controller;
  c.connect_timeout = 1s;
  c.probe_timeout = 2s;
  c.input_wait = 10ms;
  c.ping_interval = 50ms;
  c.heartbeat_loss = 1s;
  c.reconnect_waits = {20ms, 40ms, 80ms};
  c.wait_slice = 10ms;
  // Healing listens for announcements on loopback only.
  c.rediscovery_bind_ip = kIp;
  c.discovery_port = 0;
  c.rediscovery_listen = 100ms;
  c.rediscovery_read_timeout = 20ms;
  return t;
}

// One engine with a folder of its own.
struct Node {
  Node(std::string id, std::shared_ptr<platform::InputSink> sink) : id(std::move(id)) {
    context =
        std::make_unique<engine::EngineContext>(dir.path(), std::move(sink), fast_timings(port));
    context->workers.connect_loop = engine::controller_attempt_loop;
  }
  ~Node() {
    if (handle.shared) engine::engine_stop(handle);
    context.reset();  // joins the engine's threads before the folder goes
  }
  core::Machine record(core::Resolution resolution, double x, bool with_address) const {
    return {.id = id,
            .name = id,
            .os = "windows",
            .role = with_address ? "controlled" : "controller",
            .resolution = resolution,
            .x = x,
            .addr = with_address ? std::optional(std::string(kIp) + ":" + std::to_string(port))
                                 : std::nullopt,
            .token = "tok-ab"};
  }
  void start(core::Resolution own, core::Machine peer) {
    core::Settings s;
    s.install_id = "install-" + id;
    s.self_id = id;
    s.crossing.dwell_ms = 40;
    s.hotkeys = core::default_hotkeys();
    s.machines.push_back(
        {.id = id, .name = id, .os = "windows", .role = "controller", .resolution = own});
    s.machines.push_back(std::move(peer));
    ASSERT_TRUE(core::store_settings(dir.path(), s).has_value());
    handle = engine::start_engine(*context, s);
    ASSERT_TRUE(eventually([&] { return handle.shared->bound_port.load() != 0; }));
  }

  std::string log() const {
    return core::read_text_file(core::engine_log_path(dir.path())).value_or("");
  }
  bool logged(std::string_view text) const {
    const auto log = core::read_text_file(core::engine_log_path(dir.path())).value_or("");
    return log.find(text) != std::string::npos;
  }

  std::string id;
  TempDir dir;
  std::uint16_t port = free_port();
  std::unique_ptr<engine::EngineContext> context;
  engine::EngineHandle handle;
};

class CrossingDesktop : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(keys_down(), std::vector<int>{}) << "down before the test";
    ASSERT_NE(window_.handle(), nullptr);
    ASSERT_TRUE(window_.focus());
    a_.context->controller.capture = capture_;
    const auto width = static_cast<std::uint32_t>(width_);
    const auto height = static_cast<std::uint32_t>(height_);
    a_.context->controller.local = {"a", "windows", width, height};
    // B stands to A's right, on the canvas at a tenth of the pixels.
    const core::Resolution own{width, height};
    ASSERT_NO_FATAL_FAILURE(b_.start({1920, 1080}, a_.record(own, -192, false)));
    ASSERT_NO_FATAL_FAILURE(a_.start(own, b_.record({1920, 1080}, width_ / 10.0, true)));
    ASSERT_TRUE(eventually([&] { return a_.logged("capture self-check ok"); }, 10s))
        << "A's session never started its capture";
    ASSERT_TRUE(send_inputs({move_to(centre_x(), centre_y())}));
  }

  // The engines' logs tell how a failed road went.
  void TearDown() override {
    if (HasFailure()) std::printf("A LOG\n%s\nB LOG\n%s\n", a_.log().c_str(), b_.log().c_str());
  }

  int centre_x() const { return width_ / 2; }
  int centre_y() const { return height_ / 2; }
  bool remote() const { return capture_->swallowing(); }

  // Rests the pointer on the right edge until control moves to B.
  void cross_right() {
    for (int i = 0; i < 40 && !remote(); ++i) {
      ASSERT_TRUE(send_inputs({move_to(width_ - 1, centre_y() + i % 2)}));
      eventually([&] { return remote(); }, 100ms);
    }
    ASSERT_TRUE(remote()) << "control never moved to the peer";
  }
  // Moves left from the parked centre until the virtual cursor rests on B's left edge long
  // enough for control to come back.
  void come_back_left() {
    for (int i = 0; i < 40 && remote(); ++i) {
      ASSERT_TRUE(send_inputs({move_to(centre_x() - 200, centre_y() + i % 2)}));
      eventually([&] { return !remote(); }, 100ms);
    }
    ASSERT_FALSE(remote()) << "control never came back";
  }
  bool window_saw(UINT message, std::optional<WPARAM> wparam = std::nullopt) {
    const auto got = window_.received();
    return std::any_of(got.begin(), got.end(), [&](const auto& r) {
      return r.message == message && (!wparam || r.wparam == *wparam);
    });
  }
  // After typing `b` here, the window got it as a plain `b`.
  void expect_plain_b() {
    window_.clear();
    ASSERT_TRUE(send_inputs({key('B', true), key('B', false)}));
    ASSERT_TRUE(eventually([&] { return window_saw(WM_KEYUP, 'B'); }, kInputWait));
    EXPECT_TRUE(window_saw(WM_CHAR, 'b'));
    EXPECT_EQ(keys_down(), std::vector<int>{});
  }

  const int width_ = ::GetSystemMetrics(SM_CXSCREEN);
  const int height_ = ::GetSystemMetrics(SM_CYSCREEN);
  RecordingWindow window_{0, 0, width_, height_};
  std::shared_ptr<platform::WindowsInputCapture> capture_ =
      std::make_shared<platform::WindowsInputCapture>();
  std::shared_ptr<platform::fake::RecordingInputSink> b_sink_ =
      std::make_shared<platform::fake::RecordingInputSink>(platform::ScreenSize{1920, 1080});
  Node b_{"b", b_sink_};
  Node a_{"a", std::make_shared<platform::WindowsInputSink>()};
};

TEST_F(CrossingDesktop, ShiftAndADragHeldOverTheEdgeAreLetGoHere) {
  ASSERT_TRUE(send_inputs({key(VK_LSHIFT, true), key('Q', true), key('Q', false),
                           platform::MouseInput{.flags = platform::kMouseLeftDown}}));
  ASSERT_NO_FATAL_FAILURE(cross_right());
  ASSERT_TRUE(
      send_inputs({key(VK_LSHIFT, false), platform::MouseInput{.flags = platform::kMouseLeftUp}}));
  ASSERT_TRUE(eventually([&] { return window_saw(WM_KEYUP, VK_SHIFT); }, kInputWait));
  EXPECT_TRUE(window_saw(WM_LBUTTONUP));
  EXPECT_EQ(keys_down(), std::vector<int>{});
  ASSERT_NO_FATAL_FAILURE(come_back_left());
  expect_plain_b();
}

TEST_F(CrossingDesktop, TheHotkeysOwnKeysAreLetGoHere) {
  // Ctrl+Alt+Right moves control to the peer; its keys come up while control is there.
  ASSERT_TRUE(send_inputs({key(VK_LCONTROL, true), key(VK_LMENU, true), key(VK_RIGHT, true)}));
  ASSERT_TRUE(eventually([&] { return remote(); }, kInputWait)) << "the hotkey moved nothing";
  ASSERT_TRUE(send_inputs({key(VK_RIGHT, false), key(VK_LMENU, false), key(VK_LCONTROL, false)}));
  ASSERT_TRUE(eventually([&] { return window_saw(WM_KEYUP, VK_CONTROL); }, kInputWait));
  EXPECT_TRUE(window_saw(WM_KEYUP, VK_RIGHT));
  EXPECT_EQ(keys_down(), std::vector<int>{});

  // And back the same way: those presses went to the session alone.
  ASSERT_TRUE(send_inputs({key(VK_LCONTROL, true), key(VK_LMENU, true), key(VK_RIGHT, true)}));
  ASSERT_TRUE(eventually([&] { return !remote(); }, kInputWait));
  ASSERT_TRUE(send_inputs({key(VK_RIGHT, false), key(VK_LMENU, false), key(VK_LCONTROL, false)}));
  expect_plain_b();
}

// Two machines that drive each other: A (scripted) stands left of B (this desktop), and each
// has the other on its canvas with an address. A crosses into B and moves its virtual cursor up
// and down B's left edge, the edge that faces A, for many dwell periods: B's pointer follows,
// and B, whose hooks see that input as B's own injection, never takes control to A.
TEST(DrivenDesktop, InputInjectedForThePeerNeverMovesThisMachinesCrossing) {
  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  const core::Resolution b_size{static_cast<std::uint32_t>(width),
                                static_cast<std::uint32_t>(height)};
  auto a_capture =
      std::make_shared<platform::fake::ScriptedInputCapture>(platform::ScreenPoint{960, 540});
  auto a_sink =
      std::make_shared<platform::fake::RecordingInputSink>(platform::ScreenSize{1920, 1080});
  auto b_capture = std::make_shared<platform::WindowsInputCapture>();
  Node a{"a", a_sink};
  Node b{"b", std::make_shared<platform::WindowsInputSink>()};
  a.context->controller.capture = a_capture;
  a.context->controller.local = {"a", "windows", 1920, 1080};
  b.context->controller.capture = b_capture;
  b.context->controller.local = {"b", "windows", b_size.width, b_size.height};
  ASSERT_NO_FATAL_FAILURE(b.start(b_size, a.record({1920, 1080}, -192, true)));
  ASSERT_NO_FATAL_FAILURE(a.start({1920, 1080}, b.record(b_size, 192, true)));
  ASSERT_TRUE(eventually([&] { return a.logged("capture self-check ok"); }, 10s));
  ASSERT_TRUE(eventually([&] { return b.logged("capture self-check ok"); }, 10s));
  ASSERT_TRUE(eventually([&] { return a_capture->running(); }));
  // What A has injected so far is B's probe of A's injection, at the start of its session.
  const std::size_t probed = a_sink->records().size();

  for (int i = 0; i < 40 && !a_capture->swallowing(); ++i) {
    a_capture->move_to({1919, 500 + i % 2});
    eventually([&] { return a_capture->swallowing(); }, 100ms);
  }
  ASSERT_TRUE(a_capture->swallowing()) << "A never crossed into B";
  // The session's probe of B's injection put B's pointer at its origin; the entry point is
  // further down B's left edge.
  POINT entry{};
  ASSERT_TRUE(
      eventually([&] { return ::GetCursorPos(&entry) && entry.x == 0 && entry.y > 0; }, kInputWait))
      << "B's pointer never came to its left edge: at " << entry.x << "," << entry.y;

  // Straight up and down (no motion toward A, which would bring control back to A); A's own
  // pointer is parked at its centre after each move.
  int y = entry.y;
  for (int i = 0; i < 30; ++i) {
    const int dy = i % 10 < 5 ? 7 : -7;
    const std::size_t warps = a_capture->warp_count();
    a_capture->move_to({960, 540 + dy});
    ASSERT_TRUE(eventually([&] { return a_capture->warp_count() > warps; }));
    y += dy;
    POINT p{};
    EXPECT_TRUE(eventually([&] { return ::GetCursorPos(&p) && p.x == 0 && p.y == y; }, kInputWait))
        << "B's pointer did not follow move " << i << ": at " << p.x << "," << p.y;
    if (testing::Test::HasFailure()) break;
    std::this_thread::sleep_for(20ms);  // 30 moves span many of the 40 ms dwell periods
    EXPECT_FALSE(b_capture->swallowing()) << "B took control at move " << i;
  }
  EXPECT_TRUE(a_capture->swallowing());
  EXPECT_EQ(a_sink->records().size(), probed) << "B drove A";
  if (testing::Test::HasFailure()) {
    std::printf("A LOG\n%s\nB LOG\n%s\n", a.log().c_str(), b.log().c_str());
  }
}

}  // namespace
}  // namespace qx::test
