// The whole road of local input with two (or three) real engines in one process: capture on
// the controlling machine, crossing, the session over loopback TCP, and injection on the
// controlled machine.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/key_codes.h"
#include "core/settings_store.h"
#include "engine_node.h"

namespace qx::integration {
namespace {

using namespace std::chrono_literals;
using net::ButtonCode;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr platform::ScreenPoint kCentre{960, 540};

platform::ScreenPoint from_centre(int dx, int dy) {
  return {kCentre.x + dx, kCentre.y + dy};
}

// A drives B, which stands to A's right.
struct Pair {
  EngineNode a{"a", "Alpha", "127.0.0.2"};
  EngineNode b{"b", "Bravo", "127.0.0.3"};

  void start() {
    b.start(b.settings_with({a.record(-192, "tok-ab", false)}));
    a.start(a.settings_with({b.record(192, "tok-ab")}));
  }
  // Waits until A's session runs and its capture is live.
  void connect() {
    ASSERT_TRUE(a.eventually_phase("connected"));
    ASSERT_TRUE(eventually([&] { return a.capture->running(); }));
  }
  // Rests A's pointer on its right edge for the dwell time: control goes to B. Gives the
  // height at which the pointer entered B.
  int cross_to_b(int y = 500) {
    a.capture->move_to({1900, y});
    a.push_against({1919, y}, [&] { return a.capture->swallowing(); });
    EXPECT_TRUE(eventually([&] { return describe(b.sink->records()).size() >= 2; }));
    EXPECT_TRUE(eventually([&] { return !a.capture->warps().empty(); }));
    const std::string entry = describe(b.sink->records()).at(1);  // "move 0,<y>"
    return std::stoi(entry.substr(entry.find(',') + 1));
  }
};

TEST(PointerRoad, LocalInputDrivesThePeerAndComesBackOverItsEdge) {
  Pair p;
  p.start();
  p.connect();
  const int y = p.cross_to_b();

  EngineNode& a = p.a;
  a.move_and_settle(from_centre(30, 10));
  // A click, a drag, wheel notches.
  a.capture->button(ButtonCode::Left, true);
  a.capture->button(ButtonCode::Left, false);
  a.capture->button(ButtonCode::Left, true);
  a.move_and_settle(from_centre(5, 0));
  a.move_and_settle(from_centre(5, 5));
  a.capture->button(ButtonCode::Left, false);
  a.capture->wheel(120);
  a.capture->wheel(-240);
  // Keys, then Ctrl+C.
  a.capture->key('H', true);
  a.capture->key('H', false);
  a.capture->key(17, true);
  a.capture->key('C', true);
  a.capture->key('C', false);
  a.capture->key(17, false);

  const auto at = [](int x, int y_) { return fmt::format("move {},{}", x, y_); };
  const std::vector<std::string> road = {
      "move 960,540",  // the injection probe: a move to where B's pointer already is
      at(0, y),        // FocusEnter: the entry point on B's left edge
      at(30, y + 10), "left down",   "left up",     "left down",  at(35, y + 10),
      at(40, y + 15), "left up",     "wheel 120",   "wheel -240", "key 72 down",
      "key 72 up",    "key 17 down", "key 67 down", "key 67 up",  "key 17 up"};
  ASSERT_TRUE(eventually([&] { return describe(p.b.sink->records()).size() >= road.size(); }))
      << ::testing::PrintToString(describe(p.b.sink->records()));
  EXPECT_THAT(describe(p.b.sink->records()), ElementsAreArray(road));
  EXPECT_EQ(p.b.status().phase, "connected");
  EXPECT_EQ(p.b.status().controller, "Alpha");

  // Back over B's left edge: resting there for the dwell time returns control.
  a.move_and_settle(from_centre(-700, 0));
  a.move_and_settle(from_centre(-700, 0));  // the virtual cursor reaches the edge
  a.push_against(from_centre(-10, 0), [&] { return !a.capture->swallowing(); });
  // The pointer is back on A, at the edge it left by.
  EXPECT_TRUE(eventually([&] { return a.capture->warps().back().x == 1919; }));
  EXPECT_TRUE(still_held(p.b.sink->records()).empty());
  EXPECT_EQ(a.status().phase, "connected");
}

TEST(PointerRoad, TwoMachinesDriveEachOtherAtOnce) {
  EngineNode a{"a", "Alpha", "127.0.0.2"};
  EngineNode b{"b", "Bravo", "127.0.0.3"};
  // Each has the other on its canvas: A to the left of B in B's layout, B to the right of A
  // in A's.
  a.start(a.settings_with({b.record(192, "tok-ab")}));
  b.start(b.settings_with({a.record(-192, "tok-ab")}));
  ASSERT_TRUE(eventually([&] { return a.capture->running() && b.capture->running(); }));

  a.capture->move_to({1900, 300});
  b.capture->move_to({20, 300});
  std::jthread a_crosses([&] {
    a.push_against({1919, 300}, [&] { return a.capture->swallowing(); });
  });
  b.push_against({0, 300}, [&] { return b.capture->swallowing(); });
  a_crosses.join();
  ASSERT_TRUE(
      eventually([&] { return a.capture->warps().size() == 1 && b.capture->warps().size() == 1; }));
  a.capture->key('A', true);
  b.capture->key('B', true);
  a.capture->key('A', false);
  b.capture->key('B', false);

  ASSERT_TRUE(eventually([&] { return describe(b.sink->records()).size() >= 4; }));
  ASSERT_TRUE(eventually([&] { return describe(a.sink->records()).size() >= 4; }));
  // The probe, the entry on the facing edge (at either pixel that the push used), the key.
  EXPECT_THAT(
      describe(b.sink->records()),
      ElementsAre("move 960,540", AnyOf("move 0,300", "move 0,301"), "key 65 down", "key 65 up"));
  EXPECT_THAT(describe(a.sink->records()),
              ElementsAre("move 960,540", AnyOf("move 1919,300", "move 1919,301"), "key 66 down",
                          "key 66 up"));
}

TEST(PointerRoad, AControlledMachineTakesOneControllerAtATime) {
  Pair p;
  EngineNode c{"c", "Charlie", "127.0.0.4"};
  p.b.start(p.b.settings_with({p.a.record(-192, "tok-ab", false), c.record(0, "tok-cb", false)}));
  p.a.start(p.a.settings_with({p.b.record(192, "tok-ab")}));
  p.connect();
  c.start(c.settings_with({p.b.record(192, "tok-cb")}));

  ASSERT_TRUE(c.eventually_logged("auth rejected by peer (code 3)"));
  ASSERT_TRUE(eventually(
      [&] { return c.status().detail == "Bravo 正被其他电脑控制，等它断开后自动接上"; }));
  EXPECT_EQ(p.b.status().controller, "Alpha");

  p.a.stop();  // A lets go: C gets B
  ASSERT_TRUE(c.eventually_phase("connected"));
  EXPECT_TRUE(eventually([&] { return p.b.status().controller == "Charlie"; }));
}

// Sits between A and B and can stop passing bytes, the way a peer that hangs would.
class FreezableProxy {
 public:
  FreezableProxy(std::string ip, std::string target) : target_(std::move(target)) {
    listener_ = std::move(*net::TcpListener::bind(*net::SocketAddress::parse(ip + ":0")));
    address_ = listener_.local_address()->to_string();
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~FreezableProxy() {
    thread_.request_stop();
    frozen_ = false;
    (void)net::Socket::connect(*net::SocketAddress::parse(address_), 1s);
  }
  std::string address() const { return address_; }
  void freeze() { frozen_ = true; }

 private:
  void serve(std::stop_token stop) {
    std::vector<std::jthread> pumps;
    while (!stop.stop_requested()) {
      auto in = listener_.accept();
      if (!in || stop.stop_requested()) break;
      auto out = net::Socket::connect(*net::SocketAddress::parse(target_), 1s);
      if (!out) continue;
      auto in2 = in->socket.try_clone();
      auto out2 = out->try_clone();
      pumps.emplace_back(
          [this, from = std::move(in->socket), to = std::move(*out)]() mutable { pump(from, to); });
      pumps.emplace_back(
          [this, from = std::move(*out2), to = std::move(*in2)]() mutable { pump(from, to); });
    }
  }
  void pump(net::Socket& from, net::Socket& to) {
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto n = from.read(buf);
      if (!n || *n == 0) break;
      while (frozen_)
        std::this_thread::sleep_for(5ms);  // hold the bytes: nothing answers
      if (!to.write_all(std::span(buf.data(), *n))) break;
    }
    (void)to.shutdown(net::ShutdownHow::Both);
    (void)from.shutdown(net::ShutdownHow::Both);
  }

  std::string target_;
  net::TcpListener listener_ =
      std::move(*net::TcpListener::bind(net::SocketAddress::loopback_v4(0)));
  std::string address_;
  std::atomic<bool> frozen_{false};
  std::jthread thread_;
};

TEST(PointerRoad, ASessionWhosePeerStopsAnsweringEndsWithinTheHeartbeatBound) {
  Pair p;
  p.b.start(p.b.settings_with({p.a.record(-192, "tok-ab", false)}));
  FreezableProxy proxy("127.0.0.5", p.b.address());
  auto b_via_proxy = p.b.record(192, "tok-ab");
  b_via_proxy.addr = proxy.address();
  p.a.start(p.a.settings_with({b_via_proxy}));
  p.connect();

  const auto frozen_at = std::chrono::steady_clock::now();
  proxy.freeze();
  ASSERT_TRUE(p.a.eventually_logged("pump exited (send/recv error: peer heartbeat lost: no Pong"));
  const auto took = std::chrono::steady_clock::now() - frozen_at;
  // The loss limit, plus one round of the loop, plus room for a slow machine.
  EXPECT_LT(took, p.a.context->timings.controller.heartbeat_loss + 2s);
  EXPECT_FALSE(p.a.capture->swallowing());
}

TEST(PointerRoad, TheControllerReconnectsWithBackOffAfterThePeerRestarts) {
  Pair p;
  p.start();
  p.connect();
  const auto b_settings = p.b.settings_with({p.a.record(-192, "tok-ab", false)});
  p.b.stop();
  ASSERT_TRUE(p.a.eventually_logged("controller session attempt failed: "));
  ASSERT_TRUE(eventually([&] { return p.a.status().detail.ends_with("（将自动重试）"); }));

  // B comes back on the same address; A finds it on its next attempt.
  p.b.context->retired.join_all();
  p.b.start(b_settings);
  ASSERT_TRUE(p.a.eventually_phase("connected"));
  EXPECT_EQ(p.a.status().peer_id, "b");
}

TEST(PointerRoad, APeerThatNeverAnswersEndsOffline) {
  EngineNode a{"a", "Alpha", "127.0.0.2"};
  EngineNode b{"b", "Bravo", "127.0.0.3"};  // never started: nothing listens at its address
  a.start(a.settings_with({b.record(192, "tok-ab")}));
  ASSERT_TRUE(a.eventually_phase("offline"));
  EXPECT_EQ(a.status().detail,
            "Bravo 已离线，已停止自动重连。对方上线后，点「重新连接」即可连上。");
  EXPECT_THAT(a.log_text(), HasSubstr("controller: Bravo unreachable after 10 attempts"));
}

TEST(PointerRoad, TheControllerFindsAPeerThatMovedThroughLanDiscovery) {
  EngineNode a{"a", "Alpha", "127.0.0.2"};
  EngineNode b{"b", "Bravo", "127.0.0.6"};  // B's new home
  const std::string old_address = "127.0.0.3:" + std::to_string(free_port("127.0.0.3"));

  // A's discovery listens on its own loopback address; B announces itself there.
  auto discovery =
      net::DiscoveryService::start({.own_id = a.install_id,
                                    .bind_address = a.ip,
                                    .port = 0,
                                    .timings = {.announce_period = 20ms, .peer_lifetime = 1s}});
  ASSERT_TRUE(discovery.has_value());
  a.context->controller.lan_discovery.set(discovery->table());
  std::jthread announcer([&](std::stop_token stop) {
    net::discovery_announce(
        {.line = fmt::format("QXAN/1 {} windows {} 1920x1080 Bravo", b.install_id, b.port),
         .target = fmt::format("{}:{}", a.ip, discovery->port()),
         .bind_address = b.ip,
         .enabled = true,
         .period = 20ms},
        stop);
  });

  b.start(b.settings_with({a.record(-192, "tok-ab", false)}));
  auto b_record = b.record(192, "tok-ab");
  b_record.addr = old_address;
  a.start(a.settings_with({b_record}));

  ASSERT_TRUE(a.eventually_phase("connected"));
  EXPECT_THAT(a.log_text(), HasSubstr(fmt::format("controller: Bravo not answering at {}; will "
                                                  "try rediscovered {}",
                                                  old_address, b.address())));
  // The address that worked is stored for the next start, and the install id heard there, by
  // which discovery keeps the machine when it moves again.
  ASSERT_TRUE(a.eventually_logged("controller: healed address for Bravo persisted: "));
  const auto stored = core::load_settings(a.dir.path(), a.context->controller.local);
  EXPECT_EQ(stored.machines[1].addr, b.address());
  EXPECT_EQ(stored.machines[1].install_id, b.install_id);
  EXPECT_EQ(discovery->table()->paired().ids, std::vector{b.install_id});
}

// Mend: stopping the engine ends its live session, which lets go of local input.
TEST(PointerRoad, StoppingTheEngineEndsALiveSession) {
  Pair p;
  p.start();
  p.connect();
  p.cross_to_b();
  p.a.stop();
  ASSERT_TRUE(p.a.eventually_logged("pump exited (send/recv error: engine stopped)"));
  EXPECT_FALSE(p.a.capture->swallowing());
  // The session logs its end before it stops the capture.
  EXPECT_TRUE(eventually([&] { return !p.a.capture->running(); }));
  // B sees its controller go and is free again.
  EXPECT_TRUE(eventually([&] { return !p.b.status().controller; }));
}

}  // namespace
}  // namespace qx::integration
