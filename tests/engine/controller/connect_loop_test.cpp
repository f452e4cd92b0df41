// The connect loop against a virtual clock and a scripted session: which attempts it makes,
// how long it waits between them, what the user sees and what the log says.

#include "engine/controller/connect_loop.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "core/engine_log.h"
#include "engine/supervisor/engine_context.h"
#include "net/auth.h"
#include "net/discovery.h"
#include "platform/fake/recording_input_sink.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace qx::engine {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using testing::HasSubstr;
using testing::Not;

// Builds a controlled Windows machine record at 1920x1080. x places it horizontally on the canvas,
// and one test shows that a bad x makes the layout unbuildable.
core::Machine machine(std::string id, std::string name, double x) {
  core::Machine m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.os = "windows";
  m.role = "controlled";
  m.resolution = {1920, 1080};
  m.x = x;
  return m;
}

// The controller "pc" sits at x 0, and one paired peer "peer-1", shown as Desk, sits at x 192 with
// a token and a recorded address. Tests edit these two records or copy them into file.
core::Settings two_machines() {
  core::Settings s;
  s.install_id = "install-a";
  s.self_id = "pc";
  s.machines.push_back(machine("pc", "Here", 0));
  s.machines[0].role = "controller";
  auto peer = machine("peer-1", "Desk", 192);
  peer.token = "tok";
  peer.addr = "10.0.0.2:24801";
  s.machines.push_back(peer);
  return s;
}

// The failure used for a peer that does not answer; it counts toward the failures in a row.
net::IoError unreachable() {
  return {net::IoKind::TimedOut, "connection timed out"};
}
// A peer's auth rejection with its code. In the tests, code 3 is a peer held by another
// controller, retried every 3 s. Code 1 is mismatched pairing data, which ends the loop with a
// request to repair.
net::IoError rejected(int code) {
  return {net::IoKind::PermissionDenied,
          fmt::format("auth rejected by peer (code {}): {}", code,
                      net::auth_reject_text(static_cast<std::uint8_t>(code)))};
}

// What the scripted session does on one attempt.
class LoopRig;
// One scripted session, consumed front-first by run_session.
struct Attempt {
  std::optional<net::IoError> error;  // none: a clean end
  bool reach = false;  // passes the probe, and shows "connected" as a real session does
  // How far the virtual clock moves during the session. The tests rely on 10 s counting as a long
  // session and 9 s as a short one.
  ms lasts{0};
  std::function<void(LoopRig&)> meanwhile;  // what changes while it runs
};

// What the loop did on one attempt.
struct Call {
  ms waited{0};  // slept since the previous attempt
  ControllerSessionArgs args;
  EngineStatus status;  // as the user saw it when the attempt began
};

// Runs run_connect_loop synchronously against fakes. The fakes are a virtual clock that only sleep
// and Attempt::lasts move, a script of sessions, a settings file, an account device list and LAN
// sightings. Every call and wait is recorded for the assertions.
class LoopRig {
 public:
  test::TempDir dir{"qx-loop"};
  // The engine log is written under the temp dir, and log() reads it back.
  EngineContext ctx{dir.path(), std::make_shared<platform::fake::RecordingInputSink>()};
  // Shared engine state with no grants.
  std::shared_ptr<EngineShared> shared = std::make_shared<EngineShared>(ctx, std::vector<Grant>{});

  core::Settings settings = two_machines();
  core::Settings file = settings;  // what re-reading settings.json gives
  // An empty script stops the engine at the next attempt, so a loop that keeps going records one
  // Call more than the script has.
  std::deque<Attempt> script;
  std::vector<Call> calls;
  std::vector<EngineStatus> wait_statuses;  // as the user saw it when each wait began
  ms slept{0};                              // in all
  // Zero before the first attempt and right after each attempt begins, so it gives what each Call
  // waited and shows when a new wait starts.
  ms slept_since{0};                        // since the last attempt began
  std::optional<ms> stop_at;                // the engine stops once this much was slept in all
  // Counts how often healing asked the account device list.
  int account_asks = 0;
  // Signed out by default, so healing moves past the account list unless a test supplies devices.
  AccountDeviceList devices = std::unexpected(std::string("not signed in"));
  // Counts how often healing listened for LAN announcements.
  int lan_listens = 0;
  std::vector<LanSighting> lan;

  void run() {
    ConnectLoopEnv env;
    // Each reload returns a copy of file as it stands at that moment, including addresses that
    // run_session healed into it.
    env.reload_settings = [this] { return file; };
    env.run_session = [this](const ControllerSessionArgs& args) -> net::IoResult<void> {
      // Records the sleep since the previous attempt and the status before this attempt changes
      // it, then resets the counter for the next wait.
      calls.push_back({slept_since, args, read_status(*shared)});
      slept_since = 0ms;
      if (script.empty()) {  // the script is over: stop the engine
        shared->stop = true;
        return net::io_fail(net::IoKind::Other, "script over");
      }
      // Copied before pop_front, which destroys the front element.
      const Attempt a = script.front();
      script.pop_front();
      if (a.reach) {
        // reached lets the loop tell a session that got through from one that never did.
        args.reached->store(true);
        if (args.healed_address) {  // a real session stores it in the file
          for (auto& m : file.machines) {
            if (m.id == args.target_id) m.addr = args.healed_address;
          }
        }
        // Publishes connected as a real session would, so tests can check what the loop leaves
        // once it ends.
        EngineStatus connected = new_status(phase::kConnected);
        connected.peer_id = args.target_id;
        connected.peer_name = args.target_name;
        publish_status(*shared, connected);
      }
      // Runs before the clock moves, so whatever it changes is already in place when the loop
      // chooses the next attempt.
      if (a.meanwhile) a.meanwhile(*this);
      // Session time moves the clock but is not sleep, so it never shows up in waited or slept.
      now += a.lasts;
      if (a.error) return std::unexpected(*a.error);
      return {};
    };
    env.account_devices = [this] {
      ++account_asks;
      return devices;
    };
    env.rediscover = [this] {
      ++lan_listens;
      return lan;
    };
    // No relay bridge can be opened here, so any relay path fails with this message.
    env.open_relay_bridge =
        [](const RelayBridgeRequest&) -> net::IoResult<std::unique_ptr<RelayBridge>> {
      return net::io_fail(net::IoKind::Other, "relay bridge is not available in this build");
    };
    env.now = [this] { return now; };
    // The loop must wait in slices of at most 100 ms. The first slice of each wait records the
    // status the user saw as it began. stop_at sets the shared stop flag once total sleep reaches
    // it.
    env.sleep = [this](ms d) {
      EXPECT_LE(d, 100ms);
      if (slept_since == 0ms) wait_statuses.push_back(read_status(*shared));
      now += d;
      slept += d;
      slept_since += d;
      if (stop_at && slept >= *stop_at) shared->stop = true;
    };
    // Returns only once the loop has ended, whether it gave up, finished or saw stop.
    run_connect_loop(settings, *shared, env);
  }

  // Skips the first call, whose waited is the sleep before the very first attempt.
  std::vector<ms> waits() const {
    std::vector<ms> out;
    for (std::size_t i = 1; i < calls.size(); ++i)
      out.push_back(calls[i].waited);
    return out;
  }
  EngineStatus status() const { return read_status(*shared); }
  // Reads the engine log file; a missing file reads as empty, which one test checks for.
  std::string log() const {
    std::ifstream in(core::engine_log_path(dir.path()));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  // Virtual time starts at the clock's epoch and moves only in sleep and run_session.
  ConnectLoopEnv::Clock::time_point now{};
};

TEST(ConnectLoop, BacksOffByFailuresInARowAndGoesOfflineAtTheTenth) {
  LoopRig rig;
  for (int i = 0; i < 10; ++i)
    rig.script.push_back({unreachable()});
  rig.run();

  // Ten failures give nine waits. The n-th failure in a row waits reconnect_waits[min(n, 4)], so
  // 6, 12 and 24 s, then 30 s; 6+12+24+6*30 = 222 s. The tenth failure reaches offline_after, and
  // the loop stops without another wait or call.
  EXPECT_EQ(rig.waits(), (std::vector<ms>{6s, 12s, 24s, 30s, 30s, 30s, 30s, 30s, 30s}));
  EXPECT_EQ(rig.slept, 222s);
  EXPECT_EQ(rig.calls.size(), 10u);
  const EngineStatus s = rig.status();
  EXPECT_EQ(s.phase, "offline");
  EXPECT_EQ(s.peer_id, "peer-1");
  // Going offline keeps the peer and tells the user how to reconnect by hand.
  EXPECT_EQ(s.detail, "Desk 已离线，已停止自动重连。对方上线后，点「重新连接」即可连上。");
  EXPECT_THAT(rig.log(), HasSubstr("controller: Desk unreachable after 10 attempts; declaring it "
                                   "offline and stopping auto-reconnect"));
  EXPECT_THAT(rig.log(), HasSubstr("controller session attempt failed: connection timed out"));
  // What the user saw while the loop was still trying.
  EXPECT_EQ(rig.calls[0].status.detail, "正在连接 Desk…");
  EXPECT_EQ(rig.wait_statuses[0].phase, "connecting");
  // Each wait shows the mapped error plus a note that it will retry.
  EXPECT_EQ(rig.wait_statuses[0].detail, map_attempt_error(unreachable()) + "（将自动重试）");
}

TEST(ConnectLoop, WithoutAutoReconnectTheThirdFailureEndsInError) {
  LoopRig rig;
  rig.settings.general.auto_reconnect = false;
  for (int i = 0; i < 3; ++i)
    rig.script.push_back({unreachable()});
  rig.run();

  // After give_up_without_reconnect (3) failures the loop ends in error with the mapped reason,
  // and only the two waits between them are slept.
  EXPECT_EQ(rig.waits(), (std::vector<ms>{6s, 12s}));
  EXPECT_EQ(rig.calls.size(), 3u);
  EXPECT_EQ(rig.status().phase, "error");
  EXPECT_EQ(rig.status().detail, map_attempt_error(unreachable()));
}

TEST(ConnectLoop, WaitsFollowTheOutcomeOfEachSession) {
  struct Case {
    std::string_view name;
    std::vector<Attempt> script;
    std::vector<ms> waits;
  };
  // The count of failures in a row picks the wait. A reached clean end waits reconnect_waits[0], 3
  // s, and an unreached clean end neither resets nor raises the count. A reached failed session of
  // 10 s resets it to one, while one of 9 s adds to it. Rejection code 3 waits 3 s and leaves the
  // count alone, so the next timeout still waits 6 s.
  const Case cases[] = {
      {"a clean end waits 3 s", {{std::nullopt, true, 1s}}, {3s}},
      {"a clean end that never reached the peer keeps the count",
       {{unreachable()}, {std::nullopt, false, 1s}},
       {6s, 6s}},
      {"a long session that failed starts a new run",
       {{unreachable()}, {unreachable()}, {unreachable()}, {unreachable(), true, 10s}},
       {6s, 12s, 24s, 6s}},
      {"a short reached session that failed counts on",
       {{unreachable()}, {unreachable(), true, 9s}},
       {6s, 12s}},
      {"a peer held by another controller is retried without counting",
       {{rejected(3)}, {rejected(3)}, {unreachable()}},
       {3s, 3s, 6s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    rig.script.assign(c.script.begin(), c.script.end());
    rig.run();
    EXPECT_EQ(rig.waits(), c.waits);
  }
}

TEST(ConnectLoop, APeerHeldByAnotherControllerIsShownAndNotHealed) {
  LoopRig rig;
  rig.script = {{rejected(3)}};
  rig.run();
  // The rejection and the attempt that ends the script.
  ASSERT_EQ(rig.calls.size(), 2u);
  ASSERT_EQ(rig.wait_statuses.size(), 1u);
  EXPECT_EQ(rig.wait_statuses[0].phase, "connecting");
  EXPECT_EQ(rig.wait_statuses[0].detail, "Desk 正被其他电脑控制，等它断开后自动接上");
  // A busy peer is not a wrong address, so neither healing source is asked.
  EXPECT_EQ(rig.account_asks, 0);
  EXPECT_EQ(rig.lan_listens, 0);
}

TEST(ConnectLoop, AnAuthRejectionAsksForRepairAndEnds) {
  LoopRig rig;
  rig.script = {{rejected(1)}};
  rig.run();
  EXPECT_EQ(rig.calls.size(), 1u);
  // The loop ends at once, without a wait.
  EXPECT_EQ(rig.slept, 0ms);
  const EngineStatus s = rig.status();
  EXPECT_EQ(s.phase, "error");
  // repair tells the user interface to offer pairing again.
  EXPECT_TRUE(s.repair);
  EXPECT_EQ(s.detail,
            "对方拒绝了连接：两台电脑保存的配对信息对不上（Desk）。处理：点「重新配对」，"
            "重新向对方发起一次连接请求。");
}

TEST(ConnectLoop, AStopDuringALongWaitEndsItWithinOneSlice) {
  LoopRig rig;
  for (int i = 0; i < 5; ++i)
    rig.script.push_back({unreachable()});
  // The earlier waits take 6+12+24+30 = 72 s, and the stop falls 2.05 s into the fifth wait of 30
  // s.
  rig.stop_at = 6s + 12s + 24s + 30s + 2050ms;  // inside the fifth wait, of 30 s
  rig.run();
  EXPECT_EQ(rig.calls.size(), 5u);
  // Stop is checked between slices, so the overshoot stays within one 100 ms slice.
  EXPECT_LE(rig.slept, *rig.stop_at + 100ms);
  // Five failures are short of offline_after, and a stop does not declare the peer offline.
  EXPECT_THAT(rig.log(), Not(HasSubstr("offline")));
}

TEST(ConnectLoop, ChoosesThePairedMachineWithAnAddressOrEndsSilently) {
  {
    SCOPED_TRACE("no paired machine");
    LoopRig rig;
    // Without a token the peer is not paired, so the loop never starts, leaves the status at
    // starting and logs nothing.
    rig.settings.machines[1].token.reset();
    rig.run();
    EXPECT_TRUE(rig.calls.empty());
    EXPECT_EQ(rig.status().phase, "starting");
    EXPECT_EQ(rig.log(), "");
  }
  {
    SCOPED_TRACE("paired but off the canvas");
    LoopRig rig;
    rig.settings.machines[1].on_canvas = false;
    rig.run();
    EXPECT_TRUE(rig.calls.empty());
    EXPECT_THAT(
        rig.log(),
        HasSubstr("controller: Desk is paired but not on the canvas; session loop skipped"));
  }
  {
    SCOPED_TRACE("the first of two");
    LoopRig rig;
    auto other = machine("peer-2", "Other", -192);
    other.token = "tok2";
    other.addr = "10.0.0.3:24801";
    // The other paired peer is inserted first, and the loop takes the first paired machine in list
    // order.
    rig.settings.machines.insert(rig.settings.machines.begin(), other);
    // file is kept equal so that the refresh before the attempt does not change the target.
    rig.file = rig.settings;
    rig.run();
    ASSERT_EQ(rig.calls.size(), 1u);
    EXPECT_EQ(rig.calls[0].args.target_id, "peer-2");
    EXPECT_THAT(rig.log(), HasSubstr("controller: session loop for Other at 10.0.0.3:24801"));
  }
}

TEST(ConnectLoop, TheTargetIsRefreshedFromTheFileBeforeEachAttempt) {
  {
    SCOPED_TRACE("a new address in the file is used");
    LoopRig rig;
    // The address in the re-read file wins over the one the loop started with.
    rig.file.machines[1].addr = "10.0.0.9:24801";
    rig.run();
    ASSERT_EQ(rig.calls.size(), 1u);
    EXPECT_EQ(rig.calls[0].args.address, "10.0.0.9:24801");
  }
  {
    SCOPED_TRACE("a target deleted from the file is tried with its last record");
    LoopRig rig;
    // Drops the peer from the file; the loop keeps its last known record.
    rig.file.machines.pop_back();
    rig.run();
    ASSERT_EQ(rig.calls.size(), 1u);
    EXPECT_EQ(rig.calls[0].args.address, "10.0.0.2:24801");
  }
  {
    SCOPED_TRACE("a target taken off the canvas ends the loop");
    LoopRig rig;
    // Taking the target off the canvas in the file ends the loop before any attempt.
    rig.file.machines[1].on_canvas = false;
    rig.run();
    EXPECT_TRUE(rig.calls.empty());
    EXPECT_THAT(rig.log(),
                HasSubstr("controller: Desk was removed from the canvas; session loop ends"));
  }
}

TEST(ConnectLoop, HandsTheSessionWhatItNeeds) {
  LoopRig rig;
  // Crossing settings are passed through to the session.
  rig.settings.crossing.dwell_ms = 250;
  rig.run();
  ASSERT_EQ(rig.calls.size(), 1u);
  const auto& a = rig.calls[0].args;
  EXPECT_EQ(a.own_id, "pc");
  EXPECT_EQ(a.token, "tok");
  // With no healing, the recorded token is the same as the session token.
  EXPECT_EQ(a.record_token, "tok");
  EXPECT_EQ(a.target_id, "peer-1");
  EXPECT_EQ(a.target_name, "Desk");
  EXPECT_TRUE(a.layout.contains("peer-1"));
  EXPECT_EQ(a.crossing.dwell_ms, 250u);
  // A first attempt has no healed address, no relay path and no label.
  EXPECT_FALSE(a.healed_address);
  EXPECT_FALSE(a.path);
  EXPECT_EQ(a.label, "");
}

TEST(ConnectLoop, AttemptsThatCannotStartFailWithTheirReason) {
  struct Case {
    std::string_view name;
    std::function<void(core::Machine&)> change;
    std::string_view logged;
  };
  // Each change makes the attempt fail before run_session is called. A relay path needs an account
  // device id, and even with one the relay bridge fails to open. x 0 makes the layout unbuildable.
  const Case cases[] = {
      {"relay peer without an account id", [](core::Machine& m) { m.path = "relay"; },
       "这个设备记录缺少账户设备号，没法走中继"},
      {"relay peer while the relay is not available",
       [](core::Machine& m) {
         m.path = "relay";
         m.id = "acct-d1";
       },
       "relay bridge is not available in this build"},
      {"layout that cannot be built", [](core::Machine& m) { m.x = 0; },
       "controller session attempt failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    c.change(rig.settings.machines[1]);
    rig.file = rig.settings;
    rig.shared->stop = false;
    rig.stop_at = 1ms;  // end after the first failure's first slice
    rig.run();
    EXPECT_TRUE(rig.calls.empty());
    EXPECT_THAT(rig.log(), HasSubstr(c.logged));
    // Such a failure is retried, so the status stays connecting.
    EXPECT_EQ(rig.status().phase, "connecting");
  }
}

TEST(ConnectLoop, HealsFromTheAccountDeviceListThenFromLanAnnouncements) {
  using account::AccountDevice;
  // Self is never a candidate, even when it carries the target's name, as the first two cases
  // show.
  const AccountDevice self{
      .device_id = "d0", .name = "Desk", .lan_ip = "10.0.0.50", .online = true, .is_self = true};
  const AccountDevice desk{.device_id = "d1", .name = "Desk", .lan_ip = "10.0.0.7", .online = true};
  const AccountDevice other{
      .device_id = "d2", .name = "Laptop", .lan_ip = "10.0.0.8", .online = true};
  // Not online.
  const AccountDevice offline{.device_id = "d3", .name = "Desk", .lan_ip = "10.0.0.9"};
  const LanSighting heard{"10.0.0.11", {"b-install", "Desk", 0, 0, 24999, core::OsKind::Linux}};

  struct Case {
    std::string_view name;
    AccountDeviceList devices;
    std::vector<LanSighting> lan;
    std::optional<std::string> next;  // the address of the second attempt
    int lan_listens;
  };
  // Account devices get account_peer_port 24801, while LAN sightings keep the port they announced.
  // The LAN is listened to only when the account list yields no usable address. An address equal
  // to the one just tried is not taken.
  const Case cases[] = {
      {"the device with the target's name",
       std::vector{self, other, desk, offline},
       {},
       "10.0.0.7:24801",
       0},
      {"the only candidate whatever its name", std::vector{self, other}, {}, "10.0.0.8:24801", 0},
      {"two candidates with other names go to the LAN",
       std::vector{other, AccountDevice{.name = "Tablet", .lan_ip = "10.0.0.12", .online = true}},
       {heard},
       "10.0.0.11:24999",
       1},
      {"signed out goes to the LAN",
       std::unexpected(std::string("not signed in")),
       {heard},
       "10.0.0.11:24999",
       1},
      {"the current address is not taken",
       std::vector{AccountDevice{.name = "Desk", .lan_ip = "10.0.0.2", .online = true}},
       {},
       std::nullopt,
       1},
      {"two LAN machines with other names give nothing",
       std::vector{self},
       {{"10.0.0.20", {"x", "X", 0, 0, 1, core::OsKind::Linux}},
        {"10.0.0.21", {"y", "Y", 0, 0, 1, core::OsKind::Linux}}},
       std::nullopt,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    rig.devices = c.devices;
    rig.lan = c.lan;
    // One failure triggers healing once. The next attempt uses any healed address, and then the
    // empty script ends the loop.
    rig.script = {{unreachable()}};
    rig.run();
    ASSERT_EQ(rig.calls.size(), 2u);
    EXPECT_EQ(rig.account_asks, 1);
    EXPECT_EQ(rig.lan_listens, c.lan_listens);
    if (c.next) {
      EXPECT_EQ(rig.calls[1].args.address, *c.next);
      EXPECT_EQ(rig.calls[1].args.healed_address, *c.next);
      EXPECT_THAT(rig.log(), HasSubstr(fmt::format(
                                 "controller: Desk not answering at 10.0.0.2:24801; will try "
                                 "rediscovered {}",
                                 *c.next)));
    } else {
      // Without a healed address the second attempt goes back to the recorded one.
      EXPECT_EQ(rig.calls[1].args.address, "10.0.0.2:24801");
      EXPECT_FALSE(rig.calls[1].args.healed_address);
    }
  }
}

// Anybody can announce the target's name; once the install id the target announces is known,
// a machine named like it is passed over for the one that announces that id.
TEST(ConnectLoop, HealingOnTheLanPrefersTheInstallIdTheTargetAnnounces) {
  LoopRig rig;
  rig.settings.machines[1].install_id = "b-install";
  rig.file = rig.settings;
  // A made-up install with the same name is listed first, on the recorded port.
  rig.lan = {{"10.0.0.20", {"a-made-up", "Desk", 0, 0, 24801, core::OsKind::Linux}},
             {"10.0.0.11", {"b-install", "Desk", 0, 0, 24999, core::OsKind::Linux}}};
  rig.script = {{unreachable()}};
  rig.run();
  ASSERT_EQ(rig.calls.size(), 2u);
  // The sighting whose install id matches wins, with its announced port.
  EXPECT_EQ(rig.calls[1].args.address, "10.0.0.11:24999");
}

TEST(ConnectLoop, AFailedHealedAddressGivesWayToTheRecordedOne) {
  LoopRig rig;
  rig.devices =
      std::vector{account::AccountDevice{.name = "Desk", .lan_ip = "10.0.0.7", .online = true}};
  rig.script = {
      {unreachable()},            // at .2: heals to .7
      {unreachable()},            // at .7: the recorded .2 goes next
      {unreachable()},            // at .2: .7 was tried, nothing new
      {unreachable(), true, 1s},  // reaches .2: tried addresses forgotten
      {unreachable()},            // at .2: heals to .7 again
  };
  rig.run();
  // Five scripted attempts plus the one that ends the script.
  ASSERT_EQ(rig.calls.size(), 6u);
  const std::string_view expected[] = {"10.0.0.2:24801", "10.0.0.7:24801", "10.0.0.2:24801",
                                       "10.0.0.2:24801", "10.0.0.2:24801", "10.0.0.7:24801"};
  for (std::size_t i = 0; i < rig.calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rig.calls[i].args.address, expected[i]);
    // Only attempts that use a freshly rediscovered address mark it as healed.
    const bool healed = i == 1 || i == 5;
    EXPECT_EQ(rig.calls[i].args.healed_address.has_value(), healed);
  }
  // After a healed address fails, the loop logs it and goes back to the recorded one.
  EXPECT_THAT(rig.log(), HasSubstr("controller: Desk not answering at rediscovered "
                                   "10.0.0.7:24801; will try 10.0.0.2:24801 again"));
}

TEST(ConnectLoop, AReachedHealedAddressBecomesTheTargetsOwn) {
  using account::AccountDevice;
  LoopRig rig;
  rig.devices = std::vector{AccountDevice{.name = "Desk", .lan_ip = "10.0.0.7", .online = true}};
  // Changes the account list during the reaching session, so the next healing finds the old .2
  // address.
  const auto lists_the_old_address = [](LoopRig& r) {
    r.devices = std::vector{AccountDevice{.name = "Desk", .lan_ip = "10.0.0.2", .online = true}};
  };
  rig.script = {
      {unreachable()},                                   // at .2: heals to .7
      {unreachable(), true, 1s, lists_the_old_address},  // reaches .7; tried forgotten
      {unreachable()},                                   // at .7: heals back to .2
  };
  rig.run();
  ASSERT_EQ(rig.calls.size(), 4u);
  // This attempt used the healed .7 and reached the peer, so run_session wrote .7 into file.
  EXPECT_EQ(rig.calls[1].args.healed_address, "10.0.0.7:24801");
  EXPECT_EQ(rig.calls[2].args.address, "10.0.0.7:24801");
  EXPECT_FALSE(rig.calls[2].args.healed_address);  // the target's own address now
  // .7 is now the recorded address, so .2 from the account list is new and counts as healed.
  EXPECT_EQ(rig.calls[3].args.address, "10.0.0.2:24801");
  EXPECT_EQ(rig.calls[3].args.healed_address, "10.0.0.2:24801");
}

// Mend: the status of a session that ended must not keep saying "connected" once the loop
// has nothing more to do.
TEST(ConnectLoop, ALoopThatEndsAfterACleanSessionNoLongerShowsConnected) {
  LoopRig rig;
  rig.settings.general.auto_reconnect = false;
  // A clean, reached 30 s session with auto-reconnect off.
  rig.script = {{std::nullopt, true, 30s}};
  rig.run();
  EXPECT_EQ(rig.calls.size(), 1u);
  EXPECT_EQ(rig.slept, 0ms);
  // The loop ends without waiting and leaves the status at listening, not the connected one
  // run_session published.
  EXPECT_EQ(rig.status().phase, "listening");
}

TEST(ControllerTimings, DefaultsAreTheDocumentedValues) {
  const ControllerTimings t;
  EXPECT_EQ(t.connect_timeout, 5s);
  EXPECT_EQ(t.probe_timeout, 2s);
  EXPECT_EQ(t.input_wait, 500ms);
  EXPECT_EQ(t.max_batch, 512u);
  EXPECT_EQ(t.ping_interval, 2s);
  EXPECT_EQ(t.heartbeat_loss, 6s);
  // Index 0 is the wait after a clean end; failures in a row index the rest, up to 30 s.
  EXPECT_EQ(t.reconnect_waits, (std::array<ms, 5>{3s, 6s, 12s, 24s, 30s}));
  EXPECT_EQ(t.wait_slice, 100ms);
  EXPECT_EQ(t.long_session, 10s);
  EXPECT_EQ(t.offline_after, 10u);
  EXPECT_EQ(t.give_up_without_reconnect, 3u);
  EXPECT_EQ(t.account_peer_port, 24801);
  EXPECT_EQ(t.rediscovery_bind_ip, "0.0.0.0");
  EXPECT_EQ(t.discovery_port, 24800);
  EXPECT_EQ(t.rediscovery_listen, 1200ms);
  EXPECT_EQ(t.rediscovery_read_timeout, 200ms);
  // The texts that name the limits read as documented.
  EXPECT_EQ(limit_text(t.heartbeat_loss), "6s");
  EXPECT_EQ(limit_text(t.probe_timeout), "2s");

  const net::DiscoveryTimings d;
  EXPECT_EQ(d.announce_period, 1s);
  EXPECT_EQ(d.peer_lifetime, 3s);
}

TEST(MapAttemptError, ChoosesTheSentenceByTheFirstMatchingRule) {
  // The probe line also contains "timed out", yet the probe sentence wins because its rule comes
  // first. Matching ignores case, as "Connect TIMEOUT" shows. An unknown text falls back to a
  // sentence that quotes it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"injection probe failed: peer did not confirm injection within 2s: read timed out",
       "对方已连接，但它的键鼠注入自检没通过"},
      {"connection timed out", "连接超时"},
      {"Connect TIMEOUT", "连接超时"},
      {"capture start failed: hooks", "本机的键鼠捕获没能启动"},
      {"layout has no peer machine", "对方设备还没有添加到画布"},
      {"Connection refused (os error 111)",
       "对方拒绝了连接。处理：确认对方 Quorvex 的引擎正在运行"},
      {"peer closed the session",
       "连接失败：peer closed the session。处理：确认对方开着 Quorvex 后重试。"},
  };
  for (const auto& [text, sentence] : cases) {
    SCOPED_TRACE(text);
    EXPECT_THAT(map_attempt_error({net::IoKind::Other, std::string(text)}), HasSubstr(sentence));
  }
}

// Healing without a running discovery listens on the discovery port itself; with the port
// held by this program's discovery it hears nothing (and the engine reads the table instead).
TEST(ListenForAnnouncements, HearsOtherMachinesOnTheDiscoveryPortUnlessItIsTaken) {
  // Runs in a private network namespace, so the loopback announcements reach no other machine;
  // returns false when no namespace can be made.
  const bool ran = test::run_in_private_netns([] {
    ControllerTimings timings;
    timings.rediscovery_listen = 300ms;
    timings.rediscovery_read_timeout = 20ms;
    // Two announcers on separate loopback addresses send every 20 ms; one uses this machine's own
    // install id.
    std::jthread announcers[2];
    const std::pair<std::string, std::string> lines[] = {
        {"QXAN/1 install-a linux 24801 1x1 Here", "127.0.0.2"},
        {"QXAN/1 install-b linux 24805 1x1 Desk", "127.0.0.3"}};
    for (int i = 0; i < 2; ++i) {
      // Each std::jthread hands its stop_token to the announcer, and it requests stop and joins
      // when the array is destroyed at the end of the lambda.
      announcers[i] = std::jthread([line = lines[i]](std::stop_token stop) {
        net::discovery_announce(
            {.line = line.first, .bind_address = line.second, .enabled = true, .period = 20ms},
            stop);
      });
    }
    const auto heard = listen_for_announcements(timings, "install-a");
    ASSERT_FALSE(heard.empty());
    for (const auto& h : heard) {
      EXPECT_EQ(h.ip, "127.0.0.3");
      EXPECT_EQ(h.announce.name, "Desk");
      EXPECT_EQ(h.announce.port, 24805);
    }

    // A running discovery service holds the discovery port, so the listener hears nothing.
    auto discovery = net::DiscoveryService::start({.own_id = "install-a"});
    ASSERT_TRUE(discovery.has_value());
    EXPECT_TRUE(listen_for_announcements(timings, "install-a").empty());
  });
  if (!ran) GTEST_SKIP() << "no private network namespace (needs root)";
}

}  // namespace
}  // namespace qx::engine
