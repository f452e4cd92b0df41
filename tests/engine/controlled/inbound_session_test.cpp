#include "engine/controlled/inbound_session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/engine_log.h"
#include "core/hex.h"
#include "core/private_file.h"
#include "core/sha256.h"
#include "engine/controlled/inbound_auth.h"
#include "engine/screen/screen_service.h"
#include "engine/screen/screen_stream.h"
#include "engine/support/engine_harness.h"
#include "net/frame.h"
#include "platform/fake/scripted_screen_capture.h"
#include "support/text_count.h"

namespace qx::engine {
namespace {

using test::count_of;
using testing::EngineHarness;
using testing::eventually;
using testing::RawController;

template <class T>
bool is(const std::optional<net::Message>& m) {
  return m && std::holds_alternative<T>(*m);
}

std::optional<std::uint8_t> reject_reason(const std::optional<net::Message>& m) {
  if (!is<net::AuthReject>(m)) return std::nullopt;
  return std::get<net::AuthReject>(*m).reason;
}

std::string grant_digest_upper(std::string_view token) {
  std::string hex = core::hex_encode(core::sha256_digest(token));
  for (char& c : hex)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

struct SessionTest : ::testing::Test {
  EngineHarness engine;
  void SetUp() override { engine.start(); }
};

TEST_F(SessionTest, AuthOutcomesByToken) {
  struct Case {
    const char* name;
    std::optional<std::string> token;  // none: the first frame is a Ping
    std::optional<std::uint8_t> reason;
    const char* log;
  };
  const Case cases[] = {
      {"paired machine", "token-a", std::nullopt, "session accepted: Alpha (127.0.0.1:"},
      {"wrong token", "token-x", 1, "auth digest matches no paired token"},
      {"own machine's token", "token-self", 1, "auth digest matches no paired token"},
      {"first frame is not Auth", std::nullopt, 2, "refused: first frame is not Auth/PairRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawController ctl(engine.port());
    std::optional<net::Message> answer;
    if (c.token) {
      answer = ctl.authenticate(*c.token);
    } else {
      ctl.send(net::Ping{});
      answer = ctl.receive();
    }
    if (c.reason) {
      EXPECT_EQ(reject_reason(answer), c.reason);
      EXPECT_TRUE(ctl.closed_by_peer());
    } else {
      EXPECT_TRUE(is<net::AuthOk>(answer));
    }
    EXPECT_TRUE(engine.eventually_logged(c.log));
  }
}

// Wrong logins cannot rotate the log away: refusals from one address reach it a few at a time,
// while the real controller is still served and logged.
TEST_F(SessionTest, AFloodOfWrongLoginsLeavesTheLogInProportion) {
  core::append_engine_log(engine.dir.path(), "an earlier line worth keeping");
  for (int i = 0; i < 300; ++i) {
    RawController ctl(engine.port());
    EXPECT_EQ(reject_reason(ctl.authenticate("token-x")), 1);
  }
  RawController ctl(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
  ASSERT_TRUE(engine.eventually_logged("session accepted: Alpha"));

  const std::string log = engine.log_text();
  EXPECT_EQ(count_of(log, "session REJECTED"), RefusalLogLimits{}.per_source);
  EXPECT_NE(log.find("inbound refusals from 127.0.0.1 (wrong Auth): further ones are counted"),
            std::string::npos);
  EXPECT_NE(log.find("an earlier line worth keeping"), std::string::npos);
  EXPECT_LT(log.size(), 8u * 1024);
}

// Decoys from twenty addresses use up what the log takes from outsiders in a window. The
// address that is refused most still has a line of its own, and the summary, written when the
// window ends although no refusal follows, names it first.
TEST(RefusalFlood, DecoysCannotHideTheBusiestAddress) {
  EngineTimings t = testing::fast_timings();
  t.refusal_log.window = std::chrono::milliseconds(1500);
  EngineHarness engine(t);
  engine.start();
  for (int decoy = 1; decoy <= 20; ++decoy) {
    for (int i = 0; i < 6; ++i) {
      RawController ctl(engine.port(), fmt::format("127.0.2.{}", decoy));
      EXPECT_EQ(reject_reason(ctl.authenticate("token-x")), 1);
    }
  }
  for (int i = 0; i < 45; ++i) {
    RawController ctl(engine.port(), "127.0.0.99");
    EXPECT_EQ(reject_reason(ctl.authenticate("token-x")), 1);
  }
  EXPECT_TRUE(engine.log_has("session REJECTED from 127.0.0.99:"));
  EXPECT_TRUE(engine.eventually_logged("the most from 127.0.0.99 ("));
}

TEST_F(SessionTest, AcceptedControllerDrivesTheSinkAndShowsInTheStatus) {
  RawController ctl(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
  ASSERT_TRUE(engine.eventually_phase("connected"));
  EngineStatus status = engine.status();
  EXPECT_EQ(status.peer_id, "ctl-a");
  EXPECT_EQ(status.peer_name, "Alpha");
  EXPECT_EQ(status.controller, "Alpha");
  EXPECT_EQ(status.path, "lan");

  ctl.send(net::MouseMove{10, 5});
  ctl.send(net::Key{0x41, true, 0});
  ctl.send(net::Ping{});
  EXPECT_TRUE(is<net::Pong>(ctl.receive()));
  EXPECT_EQ(
      engine.sink->records(),
      (std::vector<platform::SyntheticInput>{
          platform::MouseInput{normalized_coordinate(110, 1920), normalized_coordinate(205, 1080),
                               0, platform::kMouseMove | platform::kMouseAbsolute},
          platform::KeyboardInput{0x41, 0, 0}}));
  EXPECT_EQ(engine.status().events, 2u);

  // The key still held is released when the controller goes.
  engine.sink->clear();
  ctl.conn.socket.close();
  ASSERT_TRUE(engine.eventually_phase("listening"));
  EXPECT_EQ(
      engine.sink->records(),
      (std::vector<platform::SyntheticInput>{platform::KeyboardInput{0x41, 0, platform::kKeyUp}}));
  EXPECT_TRUE(engine.eventually_logged("session ended"));
}

TEST_F(SessionTest, OneControllerAtATimeButTheSamePeerTakesOverItsStaleSession) {
  RawController a(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(a.authenticate("token-a")));

  RawController b(engine.port());
  EXPECT_EQ(reject_reason(b.authenticate("token-b")), 3);
  EXPECT_TRUE(engine.eventually_logged(
      "this machine is already controlled by another machine (exclusive control)"));
  a.send(net::Ping{});
  EXPECT_TRUE(is<net::Pong>(a.receive())) << "the holder is not disturbed";

  RawController a_again(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(a_again.authenticate("token-a")));
  EXPECT_TRUE(engine.eventually_logged("session gen 1 superseded by a newer connection: closing"));
  EXPECT_TRUE(a.closed_by_peer());
  EXPECT_EQ(engine.status().phase, "connected") << "the superseded session publishes nothing";

  // Once the slot is free, another controller is accepted.
  a_again.conn.socket.close();
  ASSERT_TRUE(engine.eventually_phase("listening"));
  RawController b_again(engine.port());
  EXPECT_TRUE(is<net::AuthOk>(b_again.authenticate("token-b")));
}

TEST(SessionTakeover, TheEarlierSessionEndsAtOnceAndLetsGoBeforeTheNewOneInjects) {
  // A read limit as long as the real one: the earlier session must not wait for it.
  EngineTimings t = testing::fast_timings();
  t.session_read_timeout = std::chrono::seconds(5);
  EngineHarness engine(t);
  engine.start();
  RawController a(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(a.authenticate("token-a")));
  a.send(net::Key{core::vk::kLeftControl, true, core::modifier::kCtrl});
  a.send(net::Ping{});
  ASSERT_TRUE(is<net::Pong>(a.receive()));

  RawController a_again(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(a_again.authenticate("token-a")));
  a_again.send(net::Key{0x42, true, 0});
  a_again.send(net::Ping{});
  ASSERT_TRUE(is<net::Pong>(a_again.receive()));
  EXPECT_TRUE(a.closed_by_peer(std::chrono::seconds(1)));
  EXPECT_TRUE(engine.log_has("session gen 1 superseded by a newer connection: closing"));

  using platform::KeyboardInput;
  EXPECT_EQ(engine.sink->records(), (std::vector<platform::SyntheticInput>{
                                        KeyboardInput{core::vk::kLeftControl, 0, 0},
                                        KeyboardInput{core::vk::kLeftControl, 0, platform::kKeyUp},
                                        KeyboardInput{0x42, 0, 0}}))
      << "b arrives as b, not as Ctrl+B";
}

// The system keeps what an injector pressed after the program it ran in is gone. A
// controller that connects to the restarted program finds nothing held: the releases come
// before it is accepted, and its keys arrive without Shift.
TEST_F(SessionTest, ANewControllerFindsNothingThatEarlierInjectionLeftDown) {
  using platform::KeyboardInput;
  using platform::MouseInput;
  // What the killed program held for its controller.
  const platform::SyntheticInput left_down[] = {
      KeyboardInput{core::vk::kLeftShift, 0, 0},
      MouseInput{0, 0, 0, platform::kMouseLeftDown},
  };
  ASSERT_EQ(engine.sink->inject(left_down), 2u);
  engine.sink->clear();

  RawController ctl(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
  const std::vector<platform::SyntheticInput> releases = {
      KeyboardInput{core::vk::kLeftShift, 0, platform::kKeyUp},
      MouseInput{0, 0, 0, platform::kMouseLeftUp},
  };
  EXPECT_EQ(engine.sink->records(), releases);
  EXPECT_TRUE(engine.log_has("released 1 keys and 1 buttons that earlier injection left held"));

  ctl.send(net::Key{0x41, true, 0});
  ctl.send(net::Ping{});
  ASSERT_TRUE(is<net::Pong>(ctl.receive()));
  auto expected = releases;
  expected.push_back(KeyboardInput{0x41, 0, 0});
  EXPECT_EQ(engine.sink->records(), expected);
  ctl.conn.socket.close();
  ASSERT_TRUE(engine.eventually_logged("session ended"));

  // Nothing left down: the next controller is accepted without a word about it.
  RawController next(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(next.authenticate("token-a")));
  EXPECT_EQ(count_of(engine.log_text(), "earlier injection left held"), 1u);
}

// A controller whose machine drops off the network cannot let go of what it holds. Once it has
// been silent as long as the controlling side waits for a Pong, the session lets go of it and
// says so, though it waits for the controller up to its idle limit; a controller that keeps
// sending holds its keys as long as it likes, and one that comes back is served as usual.
TEST(SessionSilence, HeldInputIsLetGoOfAfterTheControllersHeartbeatLoss) {
  using namespace std::chrono_literals;
  using platform::KeyboardInput;
  using platform::MouseInput;
  EngineTimings t = testing::fast_timings();
  // Longer than the heartbeat loss: the release must not wait for a read to time out.
  t.session_read_timeout = 3s;
  t.idle_read_timeouts = 10;
  t.controller.heartbeat_loss = 500ms;
  EngineHarness engine(t);
  engine.start();
  RawController ctl(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
  ctl.send(net::Key{core::vk::kLeftShift, true, core::modifier::kShift});
  ctl.send(net::MouseButton{net::ButtonCode::Left, true});
  auto last_frame = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {  // twice the heartbeat loss, answered all along
    std::this_thread::sleep_for(100ms);
    last_frame = std::chrono::steady_clock::now();
    ctl.send(net::Ping{});
    ASSERT_TRUE(is<net::Pong>(ctl.receive()));
  }
  EXPECT_FALSE(engine.log_has("no frame from the controller"));
  engine.sink->clear();

  ASSERT_TRUE(engine.eventually_logged(
      "no frame from the controller for 500ms: released the keys and buttons it held"));
  const auto silent = std::chrono::steady_clock::now() - last_frame;
  EXPECT_GE(silent, t.controller.heartbeat_loss);
  EXPECT_LT(silent, t.session_read_timeout - 500ms);
  EXPECT_EQ(engine.sink->records(), (std::vector<platform::SyntheticInput>{
                                        KeyboardInput{core::vk::kLeftShift, 0, platform::kKeyUp},
                                        MouseInput{0, 0, 0, platform::kMouseLeftUp}}));
  EXPECT_FALSE(engine.log_has("session idle"));

  // Back again: its next key, still with Shift, presses Shift anew.
  engine.sink->clear();
  ctl.send(net::Key{0x41, true, core::modifier::kShift});
  ctl.send(net::Ping{});
  ASSERT_TRUE(is<net::Pong>(ctl.receive()));
  EXPECT_EQ(engine.sink->records(),
            (std::vector<platform::SyntheticInput>{KeyboardInput{core::vk::kLeftShift, 0, 0},
                                                   KeyboardInput{0x41, 0, 0}}));
  EXPECT_EQ(count_of(engine.log_text(), "no frame from the controller"), 1u);
  EXPECT_FALSE(engine.log_has("session ended"));
}

TEST(SessionAuth, GrantsAndConsentPeersAreAccepted) {
  test::TempDir dir;
  ASSERT_TRUE(core::write_text_file(dir / "preauth.json", R"({"grants": [
    {"device_id": "short", "digest": "abc", "name": "Short"},
    {"device_id": "dev1", "digest": ")" + grant_digest_upper("granted") +
                                                              R"(", "name": "Laptop"}
  ]})"));
  EngineHarness engine;
  // Grants come from the harness's configuration folder.
  ASSERT_TRUE(core::write_text_file(engine.dir / "preauth.json",
                                    *core::read_text_file(dir / "preauth.json")));
  engine.start();
  engine.shared().relay_peer_device.set("dev1");
  engine.shared().consent_peers.set({ConsentPairedPeer{.addr = "10.0.0.7", .token = "consent"}});

  {
    RawController ctl(engine.port());
    ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("granted")));
    ASSERT_TRUE(engine.eventually_phase("connected"));
    const EngineStatus status = engine.status();
    EXPECT_EQ(status.peer_id, "acct-dev1");
    EXPECT_EQ(status.peer_name, "Laptop");
    EXPECT_EQ(status.path, "relay");
  }
  ASSERT_TRUE(engine.eventually_phase("listening"));
  {
    RawController ctl(engine.port());
    ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("consent")));
    ASSERT_TRUE(engine.eventually_phase("connected"));
    const EngineStatus status = engine.status();
    EXPECT_EQ(status.peer_id, std::nullopt);
    EXPECT_EQ(status.controller, "10.0.0.7");
    EXPECT_EQ(status.path, "lan");
  }
}

TEST(SessionAuth, MatchingOrderAndGrantDigestForms) {
  test::TempDir dir;
  platform::fake::RecordingInputSink sink;
  EngineContext ctx(dir.path(), std::shared_ptr<platform::InputSink>(&sink, [](auto*) {}));
  const std::string good = core::hex_encode(core::sha256_digest("g"));
  EngineShared shared(ctx, {{"long", good + "0", "L"},
                            {"short", good.substr(1), "S"},
                            {"bad", std::string(64, 'z'), "B"},
                            {"ok", good, "OK"}});
  shared.consent_peers.set({ConsentPairedPeer{.addr = "10.0.0.9", .token = "token-a"}});
  const core::Settings settings = testing::paired_settings();

  // Listed both as a machine and as a consent peer: the machine wins.
  EXPECT_EQ(match_auth_digest(core::sha256_digest("token-a"), settings, shared),
            (PeerIdentity{"ctl-a", "Alpha", "ctl-a"}));
  EXPECT_EQ(match_auth_digest(core::sha256_digest("g"), settings, shared),
            (PeerIdentity{"acct-ok", "OK", "acct-ok"}));
  EXPECT_EQ(match_auth_digest(core::sha256_digest("token-self"), settings, shared), std::nullopt);

  EXPECT_TRUE(grant_digest_matches(grant_digest_upper("g"), core::sha256_digest("g")));
  EXPECT_FALSE(grant_digest_matches(good.substr(0, 63), core::sha256_digest("g")));
  EXPECT_FALSE(grant_digest_matches(good + "0", core::sha256_digest("g")));
}

TEST_F(SessionTest, ProbeIsAnsweredWithoutMovingThePointer) {
  RawController ctl(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
  ctl.send(net::Probe{});
  EXPECT_TRUE(is<net::ProbeAck>(ctl.receive()));
  // The pointer was at (100, 200): the probe's move goes exactly there.
  EXPECT_EQ(engine.sink->records(),
            (std::vector<platform::SyntheticInput>{platform::MouseInput{
                normalized_coordinate(100, 1920), normalized_coordinate(200, 1080), 0,
                platform::kMouseMove | platform::kMouseAbsolute}}));
}

TEST_F(SessionTest, RefusedProbeEndsTheSessionWithThePermissionHint) {
  engine.sink->set_refusing(true);
  RawController ctl(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
  ctl.send(net::Probe{});
  EXPECT_TRUE(ctl.closed_by_peer());
  ASSERT_TRUE(engine.eventually_phase("error"));
  const EngineStatus status = engine.status();
  EXPECT_EQ(status.perm_hint, "accessibility");
  EXPECT_EQ(status.detail,
            "对方已连入，但本机无法注入键鼠（系统权限未授予），会话已结束。处理：在 系统设置 → "
            "隐私与安全性 → 辅助功能 里允许 Quorvex，然后让对方重新连接。");
  EXPECT_TRUE(engine.log_has("inject failed (MouseMove { dx: 0, dy: 0 }): SendInput sent 0 of 1"));
  EXPECT_TRUE(engine.log_has("injection probe FAILED"));
}

TEST_F(SessionTest, FailedInjectionIsLoggedWithoutKeyCodesAndTheSessionGoesOn) {
  RawController ctl(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
  engine.sink->set_refusing(true);
  ctl.send(net::Key{0x5A, true, 0});
  ctl.send(net::ClipboardText{"secret words"});
  ctl.send(net::Pong{});
  ctl.send(net::Ping{});
  EXPECT_TRUE(is<net::Pong>(ctl.receive()));
  ASSERT_TRUE(engine.eventually_logged(
      "inject failed (Pong): unsupported on Windows stage: session frame"));
  EXPECT_TRUE(engine.log_has(
      "inject failed (Key { pressed: true, modifiers: 0 }): SendInput sent 0 of 1 inputs\n"));
  EXPECT_TRUE(engine.log_has("inject failed (ClipboardText): unsupported"));
  EXPECT_EQ(engine.log_text().find("secret"), std::string::npos);
  EXPECT_EQ(engine.status().events, 3u);
}

// Repeats of one failure do not hide the first line of another: a key that fails after more
// refused clipboard texts than one cause may log still has its line.
TEST_F(SessionTest, AFailureOfANewCauseIsLoggedAfterRepeatsOfAnother) {
  RawController ctl(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
  engine.sink->set_refusing(true);
  for (int i = 0; i < 6; ++i)
    ctl.send(net::ClipboardText{"secret words"});
  ctl.send(net::Key{0x5A, true, 0});
  ctl.send(net::Ping{});
  ASSERT_TRUE(is<net::Pong>(ctl.receive()));
  const std::string log = engine.log_text();
  EXPECT_EQ(count_of(log, "inject failed (ClipboardText)"), 5u);
  EXPECT_NE(log.find("inject failed (Key { pressed: true, modifiers: 0 }): SendInput sent 0 of 1"),
            std::string::npos)
      << log;
}

// A paired controller whose keys all fail to inject, and that switches the screen stream on
// and off as fast as it can, adds a few lines of each kind to the log; the rest are counted
// and summed up, so the lines before them are not rotated away.
TEST(SessionFlood, FailedInjectionsAndScreenTogglesReachTheLogInProportion) {
  EngineHarness engine;
  install_screen_stream(*engine.context,
                        [] { return std::make_unique<platform::fake::ScriptedScreenCapture>(); });
  engine.start();
  RawController ctl(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
  engine.sink->set_refusing(true);
  for (int i = 0; i < 3000; ++i)
    ctl.send(net::Key{0xE7, true, 0});
  for (int i = 0; i < 100; ++i)
    ctl.send(net::ScreenCtl{static_cast<std::uint8_t>(i % 2 == 0 ? 1 : 0)});
  ctl.send(net::Ping{});
  ASSERT_TRUE(is<net::Pong>(ctl.receive()));
  EXPECT_TRUE(eventually([&] { return engine.log_has("screen stream: stopped"); }));
  ctl.conn.socket.close();
  ASSERT_TRUE(engine.eventually_logged("session ended"));

  const std::string log = engine.log_text();
  EXPECT_NE(log.find("session accepted: Alpha"), std::string::npos);
  EXPECT_LE(count_of(log, "inject failed (Key"), 5u);
  for (const char* cause :
       {"screen stream: started", "screen stream: capture unavailable", "screen stream: stopped"}) {
    EXPECT_LE(count_of(log, cause), 5u) << cause;
  }
  EXPECT_NE(log.find("more lines were left out of the log"), std::string::npos) << log;
  EXPECT_NE(log.find("failed injections (2995)"), std::string::npos) << log;
  EXPECT_LT(log.size(), 8u * 1024);
}

// What a window of the session left out is summed up when the window ends, while the
// session goes on.
TEST(SessionFlood, TheSummaryComesWhenTheWindowEnds) {
  EngineTimings t = testing::fast_timings();
  t.session_log.window = std::chrono::milliseconds(200);
  EngineHarness engine(t);
  engine.start();
  RawController ctl(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
  engine.sink->set_refusing(true);
  for (int i = 0; i < 20; ++i)
    ctl.send(net::Key{0xE7, true, 0});
  EXPECT_TRUE(engine.eventually_logged("session gen 1: 15 more lines were left out of the log"));
  EXPECT_TRUE(engine.log_has(": failed injections (15)\n"));
  EXPECT_FALSE(engine.log_has("session ended"));
  ctl.send(net::Ping{});
  EXPECT_TRUE(is<net::Pong>(ctl.receive()));
}

TEST(SessionEnd, SilentControllerIsDroppedAfterTheIdleLimitUnlessItPings) {
  EngineTimings t = testing::fast_timings();
  t.idle_read_timeouts = 6;  // 300 ms
  EngineHarness engine(t);
  engine.start();
  RawController ctl(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
  // Pings every 100 ms keep it alive well past the limit.
  for (int i = 0; i < 8; ++i) {
    ctl.send(net::Ping{});
    ASSERT_TRUE(is<net::Pong>(ctl.receive()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(engine.log_has("session idle"));
  EXPECT_TRUE(ctl.closed_by_peer());
  EXPECT_TRUE(
      engine.log_has("session idle for 300ms with no heartbeat: peer presumed dead, closing"));
  EXPECT_TRUE(engine.eventually_phase("listening"));
}

// The first-frame limit holds for the whole frame: a byte now and then does not renew it.
TEST(SessionStart, AFirstFrameSentByteByByteMeetsOneDeadline) {
  EngineTimings t = testing::fast_timings();
  t.first_frame_timeout = std::chrono::milliseconds(300);
  EngineHarness engine(t);
  engine.start();
  auto socket =
      net::Socket::connect(net::SocketAddress::loopback_v4(engine.port()), std::chrono::seconds(2));
  ASSERT_TRUE(socket.has_value());
  const core::Bytes frame = net::encode_frame(net::Auth{});
  const auto started = std::chrono::steady_clock::now();
  for (const std::uint8_t byte : frame) {
    if (!socket->write_all(std::span(&byte, 1))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (engine.log_has("dropped before its first frame")) break;
  }
  EXPECT_TRUE(engine.eventually_logged("dropped before its first frame"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50) * 30);
}

TEST_F(SessionTest, StopFlagEndsARunningSession) {
  RawController ctl(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
  ASSERT_TRUE(engine.eventually_phase("connected"));
  engine.stop();
  EXPECT_TRUE(ctl.closed_by_peer());
  EXPECT_TRUE(engine.eventually_logged("session ended"));
  EXPECT_EQ(engine.status().phase, "stopped") << "a stopped engine keeps showing it";
}

TEST(SessionEnd, StoppingTheEngineCutsSilentConnectionsAtOnce) {
  // Read limits as long as the real ones: the stop must not wait for them.
  EngineTimings t = testing::fast_timings();
  t.session_read_timeout = std::chrono::seconds(5);
  t.first_frame_timeout = std::chrono::seconds(10);
  EngineHarness engine(t);
  engine.start();
  RawController silent(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(silent.authenticate("token-a")));
  RawController wordless(engine.port());  // connected, no first frame yet
  ASSERT_TRUE(engine.eventually_phase("connected"));
  ASSERT_TRUE(eventually([&] { return engine.log_has("session accepted"); }));
  engine.stop();
  EXPECT_TRUE(eventually([&] { return engine.log_has("session ended"); }, std::chrono::seconds(1)));
  EXPECT_TRUE(silent.closed_by_peer(std::chrono::seconds(1)));
  EXPECT_TRUE(wordless.closed_by_peer(std::chrono::seconds(1)));
}

TEST_F(SessionTest, SessionEndLeavesConnectingAndErrorAlone) {
  for (std::string_view phase : {"connecting", "error"}) {
    SCOPED_TRACE(phase);
    RawController ctl(engine.port());
    ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
    ASSERT_TRUE(engine.eventually_phase("connected"));
    publish_status(engine.shared(), new_status(phase));
    ctl.conn.socket.close();
    ASSERT_TRUE(
        eventually([&] { return engine.shared().session_slot.get().peer == std::nullopt; }));
    EXPECT_EQ(engine.status().phase, phase);
  }
}

// Seams for the services that other parts of the engine provide.
struct SeamTest : ::testing::Test {
  EngineHarness engine;
  std::atomic<int> streams_started{0};
  std::atomic<int> streams_running{0};
  std::atomic<int> max_running{0};
  std::vector<std::string> transfers;
  std::mutex mu;
  std::optional<net::PairRequest> pairing;
};

TEST_F(SeamTest, SessionHandsMessagesToTheServicesThatTakeThem) {
  engine.context->inbound.screen_stream = [&](SharedSocketPtr, StopFlag stop, const StreamLog&) {
    ++streams_started;
    max_running = std::max(max_running.load(), ++streams_running);
    while (!stop->load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --streams_running;
  };
  struct Recorder : TransferReceiver {
    explicit Recorder(SeamTest& t) : test(t) {}
    void handle(net::Message m) override {
      std::lock_guard lock(test.mu);
      test.transfers.emplace_back(net::message_name(m));
    }
    SeamTest& test;
  };
  engine.context->inbound.transfer_receiver = [&] { return std::make_unique<Recorder>(*this); };
  engine.context->inbound.pair_request = [&](InboundConnection&, const std::string&,
                                             net::PairRequest r) {
    std::lock_guard lock(mu);
    pairing = r;
  };
  engine.start();

  RawController ctl(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
  for (std::uint8_t action : {1, 1, 0, 0, 1})
    ctl.send(net::ScreenCtl{action});
  ctl.send(net::FileBatch{1});
  ctl.send(net::ImageEnd{7, {}});
  ctl.send(net::Ping{});
  ASSERT_TRUE(is<net::Pong>(ctl.receive()));
  EXPECT_TRUE(eventually([&] { return streams_started == 2; }));
  EXPECT_EQ(max_running, 1);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(transfers, (std::vector<std::string>{"FileBatch", "ImageEnd"}));
  }
  EXPECT_EQ(engine.status().events, 0u);
  ctl.conn.socket.close();
  ASSERT_TRUE(eventually([&] { return streams_running == 0; }));

  RawController requester(engine.port());
  requester.send(net::PairRequest{"Desk", "pc-9"});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return pairing.has_value();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(*pairing, (net::PairRequest{"Desk", "pc-9"}));
}

TEST_F(SeamTest, MessagesWithoutAServiceAreIgnoredWithALogLine) {
  engine.context->inbound.pair_request = nullptr;  // a machine that takes no pairing requests
  engine.start();
  RawController ctl(engine.port());
  ASSERT_TRUE(is<net::AuthOk>(ctl.authenticate("token-a")));
  ctl.send(net::ScreenCtl{1});
  ctl.send(net::FileStart{1, "notes.txt", 4});
  ctl.send(net::Ping{});
  ASSERT_TRUE(is<net::Pong>(ctl.receive()));
  EXPECT_TRUE(engine.log_has("ScreenCtl ignored"));
  EXPECT_TRUE(engine.log_has("FileStart ignored"));
  EXPECT_EQ(engine.log_text().find("notes.txt"), std::string::npos);

  RawController requester(engine.port());
  requester.send(net::PairRequest{"Desk", "pc-9"});
  EXPECT_TRUE(requester.closed_by_peer());
  EXPECT_TRUE(engine.eventually_logged("pairing request ignored"));
}

}  // namespace
}  // namespace qx::engine
