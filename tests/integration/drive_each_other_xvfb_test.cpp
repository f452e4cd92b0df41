// Two engines that drive each other, each with the real X11 capture and injection on an X
// display of its own. What one injects on the other's behalf comes back to its own capture as
// raw events: that echo must never move its own crossing.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/engine_log.h"
#include "core/private_file.h"
#include "core/settings_store.h"
#include "engine/controller/connect_loop.h"
#include "engine_node.h"
#include "platform/linux/desktop_backends.h"
#include "platform/xvfb_server.h"

// Last: Xlib defines names (None, Status) that other headers use.
#include <X11/extensions/XTest.h>

namespace qx::integration {
namespace {

using namespace std::chrono_literals;

constexpr platform::ScreenSize kScreen{1280, 800};

// Passes records on to the display and keeps them, to show what a peer asked for.
class RecordingSink : public platform::InputSink {
 public:
  explicit RecordingSink(std::unique_ptr<platform::InputSink> inner) : inner_(std::move(inner)) {}
  std::size_t inject(std::span<const platform::SyntheticInput> batch) override {
    {
      std::lock_guard lock(mu_);
      records_.insert(records_.end(), batch.begin(), batch.end());
    }
    return inner_->inject(batch);
  }
  platform::ScreenSize screen_size() const override { return inner_->screen_size(); }
  std::optional<platform::ScreenPoint> cursor_position() const override {
    return inner_->cursor_position();
  }
  std::vector<std::string> described() const {
    std::lock_guard lock(mu_);
    return describe(records_, kScreen);
  }

 private:
  std::unique_ptr<platform::InputSink> inner_;
  mutable std::mutex mu_;
  std::vector<platform::SyntheticInput> records_;
};

// The user's mouse on one display, moved through XTest.
class Mouse {
 public:
  explicit Mouse(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~Mouse() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }
  void move_to(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }
  void move_by(int dx, int dy) {
    XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
    XSync(display_, False);
  }
  platform::ScreenPoint pointer() {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

 private:
  Display* display_;
};

// One machine: a display, the program's own desktop backends on it, and an engine.
struct XMachine {
  XMachine(std::string id_, std::string name_, std::string ip_)
      : id(std::move(id_)), name(std::move(name_)), ip(std::move(ip_)) {}
  ~XMachine() {
    if (handle.shared) engine::engine_stop(handle);
    context.reset();
  }

  bool open() {
    if (!server.running()) return false;
    auto backends = platform::open_desktop_backends(server.display());
    if (!backends.unavailable.empty()) return false;
    capture = std::move(backends.capture);
    sink = std::make_shared<RecordingSink>(std::move(backends.sink));
    mouse = std::make_unique<Mouse>(server.display());
    port = free_port(ip);
    context = node_context(dir.path(), ip, port, sink, capture, name, kScreen, fast_timings());
    return mouse->open();
  }

  core::Machine record(double x, bool controller = false) const {
    return core::Machine{
        .id = id,
        .name = name,
        .os = "windows",
        .role = controller ? "controller" : "controlled",
        .resolution = {kScreen.width, kScreen.height},
        .x = x,
        .addr = controller ? std::nullopt : std::optional(ip + ":" + std::to_string(port)),
        .token = controller ? std::nullopt : std::optional<std::string>("tok-ab")};
  }

  void start(core::Machine peer) {
    core::Settings s;
    s.install_id = "install-" + id;
    s.self_id = id;
    s.crossing.dwell_ms = 40;
    s.machines = {record(0, true), std::move(peer)};
    ASSERT_TRUE(core::store_settings(dir.path(), s).has_value());
    handle = engine::start_engine(*context, s);
    ASSERT_TRUE(eventually([&] { return handle.shared->bound_port.load() != 0; }));
  }
  // Its own session to the other is live once its capture is (its status says "connected"
  // as soon as the other drives it).
  bool capturing() const {
    const auto text = core::read_text_file(core::engine_log_path(dir.path())).value_or("");
    return text.find("[" + id + "] controller: capture self-check ok") != std::string::npos;
  }

  std::string id;
  std::string name;
  std::string ip;
  std::uint16_t port = 0;
  test::XvfbServer server{"1280x800x24"};
  test::TempDir dir{"qx-xnode"};
  std::shared_ptr<platform::InputCapture> capture;
  std::shared_ptr<RecordingSink> sink;
  std::unique_ptr<Mouse> mouse;
  std::unique_ptr<engine::EngineContext> context;
  engine::EngineHandle handle;
};

// A has B to its right, B has A to its left; each drives the other. A crosses into B and
// then moves along B's edge that faces A, where its injection holds B's pointer, for many
// dwell periods: B's own crossing never takes that for its user resting there.
TEST(DriveEachOtherXvfb, InjectedInputNeverMovesTheOwnCrossing) {
  XMachine a{"a", "Alpha", "127.0.0.2"};
  XMachine b{"b", "Bravo", "127.0.0.3"};
  if (!a.server.running()) GTEST_SKIP() << a.server.problem();
  ASSERT_TRUE(a.open() && b.open());
  a.start(b.record(128));
  b.start(a.record(-128));
  ASSERT_TRUE(eventually([&] { return a.capturing() && b.capturing(); }));

  // Rest on A's right edge until control goes to B.
  a.mouse->move_to(1200, 300);
  ASSERT_TRUE(eventually(
      [&] {
        a.mouse->move_by(10, 0);
        std::this_thread::sleep_for(10ms);
        return a.capture->swallowing();
      },
      5s));
  ASSERT_TRUE(eventually([&] { return b.mouse->pointer().x == 0; }));
  const int entry_y = b.mouse->pointer().y;

  // Along B's left edge, down and up, for ten dwell periods and more.
  int moved = 0;
  for (int i = 0; i < 40; ++i) {
    const int step = (i / 10) % 2 == 0 ? 4 : -3;
    a.mouse->move_by(0, step);
    moved += step;
    ASSERT_TRUE(eventually([&] { return b.mouse->pointer().y == entry_y + moved; }))
        << "B's pointer does not follow: " << b.mouse->pointer().y << " for " << entry_y + moved;
    ASSERT_EQ(b.mouse->pointer().x, 0);
    std::this_thread::sleep_for(12ms);
    ASSERT_FALSE(b.capture->swallowing()) << "B took control at step " << i;
  }
  EXPECT_TRUE(a.capture->swallowing());
  // A got nothing from B: no entry of B's pointer, only the connection's probe.
  EXPECT_EQ(a.sink->described(), std::vector<std::string>{"move 640,400"});

  // Back over that edge: control returns to A.
  ASSERT_TRUE(eventually(
      [&] {
        a.mouse->move_by(-10, 0);
        std::this_thread::sleep_for(10ms);
        return !a.capture->swallowing();
      },
      5s));
  EXPECT_FALSE(b.capture->swallowing());
}

}  // namespace
}  // namespace qx::integration
