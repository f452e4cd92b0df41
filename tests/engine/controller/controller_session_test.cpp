// One controller session against a scripted controlled side on a loopback port, with a
// scripted keyboard and mouse and shrunk limits.

#include "engine/controller/controller_session.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "core/engine_log.h"
#include "core/settings_store.h"
#include "engine/session/session_writer.h"
#include "engine/supervisor/engine_context.h"
#include "engine/support/fake_controlled_peer.h"
#include "platform/fake/recording_input_sink.h"
#include "platform/fake/scripted_input_capture.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qx::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeControlledPeer;
using ::testing::HasSubstr;

EngineTimings fast_timings() {
  EngineTimings t;
  t.controller.connect_timeout = 2s;
  t.controller.probe_timeout = 200ms;
  t.controller.input_wait = 10ms;
  t.controller.ping_interval = 40ms;
  t.controller.heartbeat_loss = 1s;
  t.net.auth_verdict = 1s;
  return t;
}

Layout two_screens() {
  Layout layout;
  EXPECT_TRUE(add_layout_machine(layout, {.id = "pc", .res_w = 1920, .res_h = 1080, .x = 0}));
  EXPECT_TRUE(add_layout_machine(layout, {.id = "peer", .res_w = 1920, .res_h = 1080, .x = 192}));
  return layout;
}

class SessionRig {
 public:
  // The constructor fills in what every session needs: its own id, the shared pair token "secret",
  // the two-screen layout, the peer as target, and a dwell of zero for edge crossings. Later tests
  // change rig.ctx after shared is built and still expect the session to see those changes.
  SessionRig() {
    ctx.controller.capture = capture;
    args.own_id = "pc";
    args.token = "secret";
    args.layout = two_screens();
    args.crossing.dwell_ms = 0;
    args.target_id = "peer";
    args.target_name = "Desk";
  }

  // Starts the session against the peer; result() waits for its end.
  void start(const FakeControlledPeer& peer) {
    // The address is taken only here. A test that sets args.address itself, as the "nobody
    // listening" case does, must call run_controller_session directly.
    args.address = peer.address();
    // std::launch::async runs the session on its own thread, so the test can drive the scripted
    // capture and the fake peer while the session runs. The lambda captures this, so the rig must
    // outlive the session.
    outcome =
        std::async(std::launch::async, [this] { return run_controller_session(args, *shared); });
  }
  // The ten-second wait only records a failure. get() still blocks until the session returns, and
  // it can be called once per start().
  net::IoResult<void> result() {
    EXPECT_EQ(outcome.wait_for(10s), std::future_status::ready);
    return outcome.get();
  }
  net::IoResult<void> run(const FakeControlledPeer& peer) {
    start(peer);
    return result();
  }
  // This reads the whole engine log under the temp dir. If no log file exists, nothing is inserted
  // and the result is an empty string.
  std::string log() const {
    std::ifstream in(core::engine_log_path(dir.path()));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TempDir dir{"qx-session"};
  // The scripted pointer starts at {960, 540}, the centre of pc's 1920x1080 screen.
  std::shared_ptr<platform::fake::ScriptedInputCapture> capture =
      std::make_shared<platform::fake::ScriptedInputCapture>(platform::ScreenPoint{960, 540});
  EngineContext ctx{dir.path(), std::make_shared<platform::fake::RecordingInputSink>(),
                    fast_timings()};
  std::shared_ptr<EngineShared> shared = std::make_shared<EngineShared>(ctx, std::vector<Grant>{});
  ControllerSessionArgs args;
  // outcome is declared last, so it is destroyed first. The destructor of a future from std::async
  // waits for the session thread, and that happens before args, shared and ctx go away.
  std::future<net::IoResult<void>> outcome;
};

using qx::test::eventually;

// This counts the messages that hold alternative T of the net::Message variant. The waits below
// use it to block until a given kind of message has arrived.
template <class T>
std::size_t count_of(const std::vector<net::Message>& messages) {
  return std::count_if(messages.begin(), messages.end(),
                       [](const auto& m) { return std::holds_alternative<T>(m); });
}

// Each block builds a fresh rig and peer, and SCOPED_TRACE names the failing case in the output.
TEST(ControllerSession, SetUpFailuresAreReportedWithTheirTexts) {
  {
    SCOPED_TRACE("no token");
    SessionRig rig;
    rig.args.token.reset();
    FakeControlledPeer peer;
    const auto r = rig.run(peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::IoKind::InvalidInput);
    EXPECT_EQ(r.error().text,
              "config has no 'pair_token' line; both ends must set the same pair_token");
  }
  {
    SCOPED_TRACE("probe answered with Pong");
    SessionRig rig;
    FakeControlledPeer peer({.probe = testing::ProbeReply::Pong});
    const auto r = rig.run(peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::IoKind::InvalidData);
    EXPECT_EQ(r.error().text, "injection probe failed: unexpected reply Pong");
    // reached is set only once the probe succeeds. Both probe failures leave it false, while the
    // layout failure, found after the probe, leaves it true.
    EXPECT_FALSE(rig.args.reached->load());
    EXPECT_THAT(rig.log(), HasSubstr("[pc] controller: peer injection probe failed: "));
  }
  {
    SCOPED_TRACE("probe not answered");
    SessionRig rig;
    FakeControlledPeer peer({.probe = testing::ProbeReply::Silence});
    const auto r = rig.run(peer);
    ASSERT_FALSE(r);
    EXPECT_TRUE(net::is_timeout(r.error()));
    EXPECT_THAT(r.error().text,
                HasSubstr("injection probe failed: peer did not confirm injection within 200ms: "));
    EXPECT_FALSE(rig.args.reached->load());
  }
  {
    SCOPED_TRACE("layout without the peer");
    SessionRig rig;
    // "nobody" is not a machine in two_screens(), so the session fails after reaching the peer.
    rig.args.target_id = "nobody";
    FakeControlledPeer peer;
    const auto r = rig.run(peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "layout has no peer machine");
    EXPECT_TRUE(rig.args.reached->load());
  }
  {
    SCOPED_TRACE("capture cannot start");
    SessionRig rig;
    // Only the next start fails, and the keyboard hook error text is passed through after "capture
    // start failed: ".
    rig.capture->fail_next_start(platform::PlatformError::hook_install("keyboard"));
    FakeControlledPeer peer;
    const auto r = rig.run(peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "capture start failed: failed to install keyboard hook");
  }
  {
    SCOPED_TRACE("nobody listening");
    SessionRig rig;
    // The test assumes nothing listens on loopback port 1, so the connect is refused.
    rig.args.address = "127.0.0.1:1";
    const auto r = run_controller_session(rig.args, *rig.shared);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, net::IoKind::ConnectionRefused);
    EXPECT_THAT(rig.log(), HasSubstr("[pc] controller: connect to 127.0.0.1:1 failed: "));
  }
}

TEST(ControllerSession, DrivesThePeerUntilItClosesAndThenReleasesLocalInput) {
  SessionRig rig;
  FakeControlledPeer peer;
  rig.start(peer);
  // Once the heartbeat runs, the session captures: push the pointer over the right edge.
  ASSERT_TRUE(peer.wait_for_pings(1));
  // Capture is already running once the first Ping arrives.
  ASSERT_TRUE(rig.capture->running());
  const EngineStatus connected = read_status(*rig.shared);
  EXPECT_EQ(connected.phase, "connected");
  EXPECT_EQ(connected.peer_id, "peer");
  EXPECT_EQ(connected.path, "lan");

  rig.capture->move_to({1900, 540});  // the capture reports motion from its second point on
  // 1919 is the last column of pc's 1920-wide screen. Reaching it crosses to the peer, which sits
  // at a larger x, so FocusEnter{0, 540} enters the peer at its left edge at the same height.
  rig.capture->move_to({1919, 540});
  ASSERT_TRUE(peer.wait_until([](const auto& got) { return count_of<net::FocusEnter>(got) == 1; }));
  EXPECT_TRUE(rig.capture->swallowing());
  // The session parks the pointer at the centre right after FocusEnter; a move made before
  // that warp would race with it as a real hand would.
  ASSERT_TRUE(eventually([&] { return rig.capture->warps().size() == 1; }));
  // This is measured from the parked centre {960, 540}: {970, 545} minus the centre gives the
  // relative MouseMove{10, 5}.
  rig.capture->move_to({970, 545});
  rig.capture->key(65, true);
  rig.capture->key(65, false);
  ASSERT_TRUE(peer.wait_until([](const auto& got) { return count_of<net::Key>(got) == 2; }));
  const auto got = peer.received();
  // Pings are counted apart by pings(), so received() holds only the four input messages:
  // FocusEnter, MouseMove, key down and key up.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], net::Message(net::FocusEnter{0, 540}));
  EXPECT_EQ(got[1], net::Message(net::MouseMove{10, 5}));
  EXPECT_EQ(got[2], net::Message(net::Key{65, true, 0}));

  // With no input at all the heartbeat still goes out.
  ASSERT_TRUE(peer.wait_for_pings(peer.pings() + 2));

  // Hanging up makes the session end with UnexpectedEof. It must also release local input: the
  // capture stops swallowing and stops running, and the log reports the same four forwarded
  // events.
  peer.hang_up();
  const auto r = rig.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, net::IoKind::UnexpectedEof);
  EXPECT_EQ(r.error().text, "peer closed the session");
  EXPECT_FALSE(rig.capture->swallowing());
  EXPECT_FALSE(rig.capture->running());
  EXPECT_THAT(rig.log(), HasSubstr("[pc] controller: pump exited (send/recv error: peer closed "
                                   "the session); forwarded 4 events"));
}

// The probe's read may take more than ProbeAck: what came with it reaches the receiver.
TEST(ControllerSession, FramesThatArriveWithTheProbeAckAreKept) {
  SessionRig rig;
  std::promise<std::string> pasted;
  // The inbound clipboard hook hands the pasted text to the test thread through the promise.
  rig.ctx.inbound.set_clipboard_text = [&](const std::string& text) -> InjectResult {
    pasted.set_value(text);
    return {};
  };
  // The peer writes ClipboardText and Pong together with its ProbeAck, so one read can carry all
  // three frames.
  FakeControlledPeer peer(
      {.with_probe_ack = {net::ClipboardText{"sent in one burst"}, net::Pong{}}});
  rig.start(peer);
  auto text = pasted.get_future();
  ASSERT_EQ(text.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(text.get(), "sent in one burst");
  // The session is ended only to let the rig's future finish. Its result is not part of this
  // check.
  peer.hang_up();
  (void)rig.result();
}

TEST(ControllerSession, EndsWithinTheBoundWhenThePeerStopsAnswering) {
  SessionRig rig;
  FakeControlledPeer peer;
  rig.start(peer);
  ASSERT_TRUE(peer.wait_for_pings(1));
  // After going silent the peer sends no Pong. The session gives up after heartbeat_loss, which
  // fast_timings sets to one second, hence "no Pong for 1s".
  peer.go_silent();
  const auto r = rig.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, net::IoKind::TimedOut);
  EXPECT_EQ(r.error().text, "peer heartbeat lost: no Pong for 1s");
  EXPECT_THAT(rig.log(), HasSubstr("pump exited (send/recv error: peer heartbeat lost: no Pong "
                                   "for 1s)"));
}

// Mend: a session must not outlive its engine.
TEST(ControllerSession, EndsWhenTheEngineStops) {
  SessionRig rig;
  FakeControlledPeer peer;
  rig.start(peer);
  ASSERT_TRUE(peer.wait_for_pings(1));
  // Raising the shared stop flag ends the session with "engine stopped", and capture is released
  // as well.
  rig.shared->stop = true;
  const auto r = rig.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "engine stopped");
  EXPECT_FALSE(rig.capture->running());
}

// The bulk-transfer thread must learn of the stop before its connection is cut, or a send cut
// off by the teardown counts as a failed transfer.
TEST(ControllerSession, BackgroundWorkIsToldToStopBeforeTheConnectionIsCut) {
  // The flags are atomics because the session thread writes them while the test thread reads them
  // after result().
  struct Order {
    std::atomic<bool> asked{false};
    std::atomic<bool> could_still_send{false};
    std::atomic<bool> stopped{false};
  };
  class RecordingAddons : public SessionAddons {
   public:
    RecordingAddons(SessionWriter& writer, Order& order) : writer_(writer), order_(order) {}
    // A Ping sent through the session's writer succeeds only while the connection is still open.
    // That records whether request_stop came before the teardown.
    void request_stop() override {
      order_.asked = true;
      order_.could_still_send = writer_.send(net::Ping{}).has_value();
    }
    void stop() override { order_.stopped = true; }

   private:
    SessionWriter& writer_;
    Order& order_;
  };
  SessionRig rig;
  Order order;
  // The factory receives the session's own writer, so the addons send on the same connection.
  rig.ctx.controller.session_addons = [&](SessionWriter& writer) {
    return std::make_unique<RecordingAddons>(writer, order);
  };
  FakeControlledPeer peer;
  rig.start(peer);
  ASSERT_TRUE(peer.wait_for_pings(1));
  rig.shared->stop = true;
  ASSERT_FALSE(rig.result());
  EXPECT_TRUE(order.asked);
  EXPECT_TRUE(order.could_still_send) << "the connection was cut before the stop was asked";
  EXPECT_TRUE(order.stopped);
}

TEST(ControllerSession, AReachedPeerStoresTheHealedAddressInEveryMatchingRecord) {
  SessionRig rig;
  core::Settings file;
  file.self_id = "pc";
  // Records 1 and 2 share the name Desk and the token "secret". Record 3 differs in both and must
  // keep its address.
  file.machines = {{.id = "pc", .name = "Here"},
                   {.id = "peer", .name = "Desk", .addr = "10.0.0.2:24801", .token = "secret"},
                   {.id = "old-copy", .name = "Desk", .addr = "10.0.0.3:24801", .token = "secret"},
                   {.id = "other", .name = "Other", .addr = "10.0.0.4:24801", .token = "t2"}};
  ASSERT_TRUE(core::store_settings(rig.dir.path(), file));
  FakeControlledPeer peer;
  rig.args.healed_address = peer.address();
  rig.args.record_token = "secret";
  rig.start(peer);
  ASSERT_TRUE(peer.wait_for_pings(1));
  rig.shared->stop = true;
  (void)rig.result();

  const core::Settings after = core::load_settings(rig.dir.path(), rig.ctx.controller.local);
  // All four records survive, in file order, so the indices below refer to the same machines.
  ASSERT_EQ(after.machines.size(), 4u);
  EXPECT_EQ(after.machines[1].addr, peer.address());
  EXPECT_EQ(after.machines[2].addr, peer.address());
  EXPECT_EQ(after.machines[3].addr, "10.0.0.4:24801");
  EXPECT_THAT(rig.log(), HasSubstr(fmt::format("controller: healed address for Desk persisted: {}",
                                               peer.address())));
}

// Logging in at an address shows that the peer is there: the one machine discovery hears at
// that address and port is the peer, and its announced install id goes into the peer's records
// and into the running discovery's paired machines. Two machines claiming the address, or the
// relay route, tie nothing.
TEST(ControllerSession, AReachedPeerIsTiedToTheInstallIdItAnnounces) {
  struct Case {
    std::string_view name;
    std::vector<std::string> heard_ids;  // at the peer's address and port
    bool relay = false;
    std::optional<std::string> tied;
  };
  const Case cases[] = {
      {"one machine at the address", {"install-desk"}, false, "install-desk"},
      {"two machines claim it", {"install-desk", "made-up"}, false, std::nullopt},
      {"the relay route", {"install-desk"}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    core::Settings file;
    file.self_id = "pc";
    file.machines = {{.id = "pc", .name = "Here"},
                     {.id = "peer", .name = "Desk", .addr = "10.0.0.2:24801", .token = "secret"},
                     {.id = "other", .name = "Other", .addr = "10.0.0.4:24801", .token = "t2"}};
    ASSERT_TRUE(core::store_settings(rig.dir.path(), file));
    FakeControlledPeer peer;
    // This splits "ip:port" at the last colon into the host and a 16-bit port.
    const std::string ip = peer.address().substr(0, peer.address().rfind(':'));
    const auto port =
        static_cast<std::uint16_t>(std::stoi(peer.address().substr(peer.address().rfind(':') + 1)));
    auto table = std::make_shared<net::PeerTable>();
    const auto now = std::chrono::steady_clock::now();
    for (const std::string& id : c.heard_ids) {
      table->record({.id = id, .name = "Desk", .port = port, .ip = ip, .last_seen = now});
    }
    // Elsewhere on the LAN, or at the peer's address on another port: not the peer.
    table->record({.id = "beside", .port = port, .ip = "10.0.0.9", .last_seen = now});
    table->record({.id = "other-port",
                   .port = static_cast<std::uint16_t>(port + 1),
                   .ip = ip,
                   .last_seen = now});
    rig.ctx.controller.lan_discovery.set(table);
    rig.args.record_token = "secret";
    if (c.relay) rig.args.path = "lan";
    rig.start(peer);
    ASSERT_TRUE(peer.wait_for_pings(1));
    rig.shared->stop = true;
    (void)rig.result();

    const core::Settings after = core::load_settings(rig.dir.path(), rig.ctx.controller.local);
    // Record 1 ("peer") gets the tied install id only in the single-claim case. Record 2 ("other")
    // never gets one.
    EXPECT_EQ(after.machines[1].install_id, c.tied);
    EXPECT_EQ(after.machines[2].install_id, std::nullopt);
    if (c.tied) {
      EXPECT_THAT(rig.log(), HasSubstr("controller: Desk announces itself as install-desk"));
      EXPECT_EQ(table->paired().ids, std::vector<std::string>{*c.tied});
    } else {
      EXPECT_TRUE(table->paired().ids.empty());
    }
  }
}

TEST(ControllerSession, TellsThePeerWhenTheViewerOpensAndSendsTheViewersInput) {
  SessionRig rig;
  FakeControlledPeer peer;
  rig.start(peer);
  ASSERT_TRUE(peer.wait_for_pings(1));
  ScreenViewer& viewer = rig.ctx.screen_viewer;
  // Kind 3 with code 65 is pushed while the viewer is closed. It is consumed without being sent,
  // which the exact message list below confirms.
  viewer.input.push({.kind = 3, .down = true, .code = 65});  // while closed: dropped
  ASSERT_TRUE(eventually([&] { return viewer.input.size() == 0; }));
  // Opening the viewer makes the session send ScreenCtl{1}, and closing it sends ScreenCtl{0}.
  viewer.viewing = true;
  ASSERT_TRUE(peer.wait_until([](const auto& got) { return count_of<net::ScreenCtl>(got) == 1; }));
  // Kind 0 carries fractions of the peer screen: 0.5 by 0.5 of 1920x1080 becomes FocusEnter{960,
  // 540}.
  viewer.input.push({.kind = 0, .a = 0.5, .b = 0.5});
  ASSERT_TRUE(peer.wait_until([](const auto& got) { return count_of<net::FocusEnter>(got) == 1; }));
  viewer.viewing = false;
  ASSERT_TRUE(peer.wait_until([](const auto& got) { return count_of<net::ScreenCtl>(got) == 2; }));
  rig.shared->stop = true;
  ASSERT_FALSE(rig.result());
  const auto got = peer.received();
  EXPECT_EQ(got, (std::vector<net::Message>{net::ScreenCtl{1}, net::FocusEnter{960, 540},
                                            net::ScreenCtl{0}}));
  // Input given once the session has ended is kept for no later session.
  viewer.viewing = true;
  // After the session has ended, the push leaves the queue empty at once, even with the viewer
  // open.
  viewer.input.push({.kind = 3, .down = true, .code = 65});
  EXPECT_EQ(viewer.input.size(), 0u);
}

TEST(AppendActions, FoldsOnlyMovesThatFollowEachOther) {
  using action::Send;
  using action::Warp;
  SessionActions out;
  // Folding also spans calls: {5,6} joins the tail of the earlier run, giving {1+3+5, 2+4+6} = {9,
  // 12}.
  append_actions(out, {Send{net::MouseMove{1, 2}}, Send{net::MouseMove{3, 4}}});
  // The Warp breaks the run, so {7,8} stays a separate move. The MouseWheel then keeps {7,8} and
  // {1,1} apart.
  append_actions(out, {Send{net::MouseMove{5, 6}}, Warp{1, 1}, Send{net::MouseMove{7, 8}}});
  append_actions(out, {Send{net::MouseWheel{0, 1}}, Send{net::MouseMove{1, 1}}});
  const SessionActions want = {Send{net::MouseMove{9, 12}}, Warp{1, 1}, Send{net::MouseMove{7, 8}},
                               Send{net::MouseWheel{0, 1}}, Send{net::MouseMove{1, 1}}};
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace qx::engine
