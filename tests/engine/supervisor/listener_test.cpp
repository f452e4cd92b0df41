/*
 * Tests the engine's listener and its start and stop through EngineHarness, which runs a real
 * engine on loopback with short timings and a recording input sink. The tests cover a flood of
 * connections against the bound on those waiting to authenticate, and retrying a bind on a busy
 * port until the retry window ends. They also cover the failure detail texts and a listener that
 * leaves non-idle statuses alone. Stop must wake the listener even without a working loopback, the
 * workers started depend on settings and grants, and two engines can bind separate loopback
 * addresses.
 */
#include "engine/supervisor/listener.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "core/private_file.h"
#include "core/sha256.h"
#include "engine/supervisor/engine.h"
#include "engine/support/engine_harness.h"
#include "net/socket.h"
#include "support/netns.h"

namespace qx::engine {
namespace {

using testing::EngineHarness;
using testing::eventually;
using testing::RawController;

// Each entry under /proc/self/task is one thread of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

template <class T>
bool is(const std::optional<net::Message>& m) {
  // False for an empty result, which is what a closed stream or a timed-out receive gives.
  return m && std::holds_alternative<T>(*m);
}

TEST(Listener, FloodOfSilentAndGarbageConnectionsLeavesItServing) {
  EngineTimings t = testing::fast_timings();
  // No more than 8 connections may wait to authenticate at once; going past that is logged, as
  // checked at the end.
  t.max_unauthenticated = 8;
  t.first_frame_timeout = std::chrono::seconds(30);  // only the bound clears the silent ones
  EngineHarness engine(t);
  engine.start();
  const std::size_t threads_before = thread_count();

  // A fixed seed makes the junk bytes the same on every run.
  std::mt19937 random(7);
  std::vector<net::Socket> flood;
  for (int i = 0; i < 200; ++i) {
    auto s = net::Socket::connect(net::SocketAddress::loopback_v4(engine.port()),
                                  std::chrono::seconds(5));
    ASSERT_TRUE(s) << s.error().text;
    // The four kinds take turns, so there are 50 of each.
    switch (i % 4) {
      case 0:  // silent, and stays open
        break;
      case 1: {  // random bytes
        std::vector<std::uint8_t> junk(1 + random() % 64);
        for (auto& b : junk)
          b = static_cast<std::uint8_t>(random());
        (void)s->write_all(junk);
        break;
      }
      case 2: {  // a length prefix far over the limit
        const std::uint8_t huge[] = {0xff, 0xff, 0xff, 0x7f, 1};
        (void)s->write_all(huge);
        break;
      }
      case 3:  // half a frame, then gone
        (void)s->write_all(std::vector<std::uint8_t>{9, 0, 0, 0, 1});
        s->close();
        break;
    }
    // Every socket stays in flood until the test ends, so the silent ones are still open while the
    // real controller works.
    flood.push_back(std::move(*s));
  }

  RawController ctl(engine.port());
  // token-a is ctl-a's token in paired_settings, so a real controller still gets through after the
  // flood.
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
  ctl.send(net::MouseMove{1, 1});
  ctl.send(net::Ping{});
  EXPECT_TRUE(is<net::Pong>(ctl.receive()));
  // The single MouseMove reached the input sink as exactly one record.
  EXPECT_EQ(engine.sink->records().size(), 1u);

  // The silent ones that are left are bounded, and so are the threads serving them.
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before + 1 + 8 + 2; }))
      << thread_count() << " threads, " << threads_before << " before";
  EXPECT_TRUE(engine.log_has("too many connections are waiting to authenticate"));
}

TEST(Listener, PortHeldForTheWholeRetryWindowIsAnError) {
  // The listener on an OS-chosen port is kept open, so every bind the engine tries on that port
  // fails.
  auto holder = net::TcpListener::bind(*net::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(holder);
  const std::uint16_t port = holder->local_address()->port;
  EngineTimings t = testing::fast_timings();
  t.listen_port = port;
  EngineHarness engine(t);
  // start_engine is called directly, since engine.start() waits for a bound port that never comes
  // here.
  engine.handle = start_engine(*engine.context, testing::paired_settings());
  ASSERT_TRUE(engine.eventually_phase("error"));
  // The detail is whatever listener_failure_detail makes of the bind error's text.
  EXPECT_EQ(engine.status().detail, listener_failure_detail("Address already in use", port));
  EXPECT_NE(engine.status().detail.find(std::to_string(port)), std::string::npos);
  EXPECT_TRUE(engine.log_has(fmt::format("engine worker failed on port {}: ", port)));

  // Stopping an engine whose listener is gone still logs, wakes and says "stopped".
  engine.stop();
  EXPECT_EQ(engine.status().phase, "stopped");
  EXPECT_TRUE(engine.log_has("engine stop requested"));
}

// The holder is released right after the start, well inside the 10 s window, so a later retry
// binds the same port.
TEST(Listener, PortFreedWithinTheRetryWindowIsBound) {
  std::optional<net::TcpListener> holder;
  holder.emplace(*net::TcpListener::bind(*net::SocketAddress::parse("127.0.0.1:0")));
  const std::uint16_t port = holder->local_address()->port;
  EngineTimings t = testing::fast_timings();
  t.listen_port = port;
  t.bind_retry_window = std::chrono::seconds(10);
  EngineHarness engine(t);
  engine.handle = start_engine(*engine.context, testing::paired_settings());
  holder.reset();
  ASSERT_TRUE(engine.eventually_phase("listening"));
  EXPECT_EQ(engine.port(), port);
}

// The message is chosen by matching the error text. Both the OS's text and "AddrInUse" count as a
// busy port. "No Paired Device" does not match the lowercase text and falls to the general
// message, which quotes the text; so does any unknown error.
TEST(ListenerFailure, DetailByErrorText) {
  struct Case {
    const char* text;
    const char* starts;
  };
  const Case cases[] = {
      {"Address already in use (os error 98)", "端口 24801 已被占用"},
      {"AddrInUse", "端口 24801 已被占用"},
      {"no paired device to connect to", "还没有配对的设备"},
      {"No Paired Device", "引擎启动失败：No Paired Device。"},
      {"Permission denied (os error 13)", "权限不足"},
      {"connection timed out", "连接超时"},
      {"something else", "引擎启动失败：something else。处理：点「重试」"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(listener_failure_detail(c.text, 24801).starts_with(c.starts))
        << listener_failure_detail(c.text, 24801);
  }
}

TEST(Listener, LeavesAConnectedOrConnectingStatusAsItIs) {
  for (std::string_view before : {"connected", "connecting", "starting"}) {
    SCOPED_TRACE(before);
    EngineHarness engine;
    // No grants, so no relay responder is involved.
    auto shared = std::make_shared<EngineShared>(*engine.context, std::vector<Grant>{});
    publish_status(*shared, new_status(before));
    ThreadSet sessions;
    net::IoResult<void> outcome;
    std::thread listener(
        [&] { outcome = listener_loop(testing::paired_settings(), shared, {}, 0, sessions); });
    // bound_port stays 0 until the listener has bound.
    ASSERT_TRUE(eventually([&] { return shared->bound_port.load() != 0; }));
    EXPECT_TRUE(engine.eventually_logged("engine listening on 127.0.0.1:"));
    // An answered connection shows the listener is past its status step.
    RawController probe(shared->bound_port.load());
    probe.send(net::Ping{});
    // The probe sends a Ping instead of an Auth, so it is answered with AuthReject.
    EXPECT_TRUE(is<net::AuthReject>(probe.receive()));
    EXPECT_EQ(read_status(*shared).phase, before == "starting" ? "listening" : before);

    // A handle on the same shared state lets engine_stop wake the listener, after which
    // listener_loop returns success.
    EngineHandle handle(shared, {}, 0);
    engine_stop(handle);
    listener.join();
    EXPECT_TRUE(outcome);
  }
}

TEST(Engine, StopWakesTheListenerAndTheThreadsAreJoined) {
  EngineHarness engine;
  engine.start();
  ASSERT_TRUE(engine.eventually_phase("listening"));
  engine.stop();
  EXPECT_EQ(engine.status().phase, "stopped");
  // stop has joined the engine's thread, so the handle holds no running thread.
  EXPECT_FALSE(engine.handle.thread.joinable());
  engine.context->retired.join_all();  // would hang if the listener had not woken
  EXPECT_FALSE(engine.log_has("dropped before its first frame")) << "the wake-up is silent";
}

// Where the network is not up there is no working loopback either: the stop must reach the
// listener without a connection to it, on one address as on every address.
TEST(Engine, StopEndsTheListenerWhereNoConnectionToItselfCanBeMade) {
  // Both a single address and the wildcard are tried, because they reach the stop in the same way.
  for (const char* bind_ip : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(bind_ip);
    // The child runs in a private network namespace with loopback down, and its return value is
    // its exit code; 3 means the engine never reached a quiet listening state.
    const pid_t child = test::fork_into_private_netns(test::Loopback::Down, [bind_ip] {
      EngineTimings t = testing::fast_timings();
      t.bind_ip = bind_ip;
      EngineHarness engine(t);
      engine.handle = start_engine(*engine.context, testing::paired_settings());
      if (!engine.eventually_phase("listening") || !eventually(test::other_threads_asleep)) {
        return 3;
      }
      engine.stop();
      engine.context->retired.join_all();
      return 0;
    });
    ASSERT_GT(child, 0);
    const std::optional<int> code = test::wait_child(child, std::chrono::seconds(30));
    // kNoNetns means the namespace could not be made, so the test is skipped.
    if (code == test::kNoNetns) GTEST_SKIP() << "no private network namespace (needs root)";
    EXPECT_EQ(code, 0) << "nullopt: the engine's threads had not ended 30 s after the stop";
  }
}

TEST(Engine, StartsTheConnectLoopAndWithGrantsTheRelayResponder) {
  for (const bool with_grant : {false, true}) {
    SCOPED_TRACE(with_grant);
    EngineHarness engine;
    if (with_grant) {
      // One grant in preauth.json is what makes the engine start a relay responder.
      ASSERT_TRUE(core::write_text_file(
          engine.dir / "preauth.json",
          R"({"grants": [{"device_id": "d", "digest": "00", "name": "n"}]})"));
    }
    std::atomic<int> loops{0}, responders{0};
    // The replaced workers block until stop is set, so each can be counted once and then ends with
    // the engine.
    const auto until_stopped = [](const std::shared_ptr<EngineShared>& shared) {
      while (!shared->stop.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    engine.context->workers.connect_loop = [&](core::Settings settings,
                                               std::shared_ptr<EngineShared> shared) {
      // The connect loop is given the very settings that start was called with.
      EXPECT_EQ(settings, testing::paired_settings());
      ++loops;
      until_stopped(shared);
    };
    engine.context->workers.relay_responder = [&](std::shared_ptr<EngineShared> shared) {
      ++responders;
      until_stopped(shared);
    };
    engine.start();
    // The grants count comes from preauth.json as read at start.
    EXPECT_EQ(engine.shared().grants.size(), with_grant ? 1u : 0u);
    ASSERT_TRUE(eventually([&] { return loops == 1 && responders == (with_grant ? 1 : 0); }));
    engine.stop();
    engine.context->retired.join_all();
    EXPECT_EQ(loops, 1);
  }
}

TEST(Engine, TwoEnginesRunSideBySideOnTheirOwnAddresses) {
  EngineTimings t1 = testing::fast_timings(), t2 = testing::fast_timings();
  t1.bind_ip = "127.0.0.2";
  t2.bind_ip = "127.0.0.3";
  EngineHarness one(t1), two(t2);
  one.start();
  two.start();
  net::Conn conn(
      *net::Socket::connect(*net::SocketAddress::parse(fmt::format("127.0.0.3:{}", two.port())),
                            std::chrono::seconds(5)));
  // Auth carries the SHA-256 digest of ctl-b's token, not the token itself.
  ASSERT_TRUE(net::conn_send(conn, net::Auth{core::sha256_digest("token-b")}));
  auto answer = net::conn_recv(conn);
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE(std::holds_alternative<net::AuthOk>(**answer));
  ASSERT_TRUE(two.eventually_phase("connected"));
  // The port is known a moment before the listener logs and shows that it listens.
  EXPECT_TRUE(one.eventually_phase("listening"));
  EXPECT_TRUE(one.eventually_logged("engine listening on 127.0.0.2:"));
}

}  // namespace
}  // namespace qx::engine
