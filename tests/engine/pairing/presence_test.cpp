/*
 * Tests how account grants turn into machines on the settings canvas, and how presence passes talk
 * to a fake account service. record_granting_machine is called directly on in-memory settings. The
 * PresenceTest fixture runs presence_round at chosen time points after t0, so register and
 * heartbeat timing is checked without sleeping. Its change_settings callback saves through
 * core::update_settings into a temporary config folder, and restart_engine_if_running only counts
 * calls. WritesSeen watches that folder with inotify to count atomic writes per file, and the last
 * test starts a real PresenceThread.
 */
#include "engine/pairing/presence.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "account/device_identity.h"
#include "account/pair_secret.h"
#include "account/session_store.h"
#include "core/engine_log.h"
#include "core/hex.h"
#include "core/private_file.h"
#include "core/record_bounds.h"
#include "core/settings_store.h"
#include "engine/controller/layout.h"
#include "engine/pairing/grants.h"
#include "engine/support/engine_harness.h"
#include "fakes/fake_account_service.h"
#include "platform/linux/posix_process_runner.h"
#include "support/temp_dir.h"

namespace qx::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two distinct 64-character token digests, so stored grants can be told apart.
const std::string kDigestB(64, 'b');
const std::string kDigestC(64, 'c');

TEST(RecordGrantingMachine, PlacesTheMachineLeftOfTheOwnOneWithoutAToken) {
  struct Case {
    const char* name;
    std::optional<core::Machine> self;
    std::string role;
    double x, y;
  };
  // The granted machine takes the role opposite the own one, keeps its y, and stands 192 left of
  // its x: 500 - 192 = 308 and 0 - 192 = -192. With no own machine the result matches an own
  // controller at 0, 0.
  const Case cases[] = {
      {"own controller", core::Machine{.id = "pc", .role = "controller", .x = 500, .y = 40},
       "controlled", 308, 40},
      {"own controlled", core::Machine{.id = "pc", .role = "controlled", .x = 0, .y = -10},
       "controller", -192, -10},
      {"no own machine", std::nullopt, "controlled", -192, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Settings settings;
    settings.self_id = "pc";
    if (c.self) settings.machines.push_back(*c.self);
    // Per the expected value, the id gains "acct-", the LAN address gains port 24801, the
    // resolution defaults to 1920x1080 and the machine is put on the canvas.
    EXPECT_TRUE(record_granting_machine(settings, {"dev-b", "Laptop", "macos", "192.168.1.9"}));
    const core::Machine expected{.id = "acct-dev-b",
                                 .name = "Laptop",
                                 .os = "macos",
                                 .role = c.role,
                                 .resolution = {1920, 1080},
                                 .x = c.x,
                                 .y = c.y,
                                 .addr = "192.168.1.9:24801",
                                 .on_canvas = true};
    EXPECT_EQ(settings.machines.back(), expected);
  }

  core::Settings settings;
  settings.machines.push_back(core::Machine{.id = "acct-dev-b", .name = "Mine", .token = "t"});
  // A record of that id holding a token is left alone, and false reports that nothing changed.
  EXPECT_FALSE(record_granting_machine(settings, {"dev-b", "Laptop", "macos", ""}));
  EXPECT_EQ(settings.machines.size(), 1u);
  EXPECT_EQ(settings.machines[0].name, "Mine");
  // A record of that id without a token is replaced in place.
  settings.machines[0].token.reset();
  EXPECT_TRUE(record_granting_machine(settings, {"dev-b", "Laptop", "macos", ""}));
  ASSERT_EQ(settings.machines.size(), 1u);
  EXPECT_EQ(settings.machines[0].name, "Laptop");
  // An empty LAN address is stored as no address at all.
  EXPECT_EQ(settings.machines[0].addr, std::nullopt);
}

// Granted machines stand left of the own one, each past those already there: two at one spot
// would stop the layout from being built ("placement overlaps machine ...").
TEST(RecordGrantingMachine, GrantedMachinesNeverOverlap) {
  core::Settings settings;
  settings.self_id = "pc";
  settings.machines.push_back(
      core::Machine{.id = "pc", .os = "windows", .role = "controller", .resolution = {1920, 1080}});
  // A LAN peer the user placed where the first grant would go, and one off the canvas.
  settings.machines.push_back(core::Machine{.id = "peer-10-0-0-2",
                                            .os = "linux",
                                            .role = "controlled",
                                            .resolution = {1280, 800},
                                            .x = -128,
                                            .y = 20,
                                            .on_canvas = true});
  // Off the canvas, so it does not push grants further left: the first grant lands at -128 - 192 =
  // -320, not at -600 - 192 = -792.
  settings.machines.push_back(core::Machine{.id = "off",
                                            .os = "linux",
                                            .role = "controlled",
                                            .resolution = {1920, 1080},
                                            .x = -600,
                                            .on_canvas = false});
  for (const char* id : {"dev-a", "dev-b", "dev-c"}) {
    EXPECT_TRUE(record_granting_machine(settings, {id, id, "windows", ""}));
  }
  const auto layout = build_layout(settings);
  ASSERT_TRUE(layout) << layout.error();
  // Indexes 3 to 5 are the grants in call order, each 192 left of the one before: -320, -512,
  // -704.
  EXPECT_EQ(settings.machines[3].x, -128 - 192);
  EXPECT_EQ(settings.machines[4].x, -128 - 2 * 192);
  EXPECT_EQ(settings.machines[5].x, -128 - 3 * 192);
  // Recording one again keeps it where it stands.
  EXPECT_FALSE(record_granting_machine(settings, {"dev-b", "dev-b", "windows", ""}));
}

// Ids, names and addresses from the account service are bounded before they are stored.
TEST(RecordGrantingMachine, OutsideTextIsBounded) {
  core::Settings settings;
  // 7 << 20 gives a 7 MiB id, which is refused outright, so no record is added.
  const std::string huge(7 << 20, 'x');
  EXPECT_FALSE(record_granting_machine(settings, {huge, "n", "windows", ""}));
  EXPECT_TRUE(settings.machines.empty());
  // The name is cut to kMaxOutsideNameBytes, the unknown os "plan9" becomes "windows", and the
  // oversized address is dropped.
  EXPECT_TRUE(record_granting_machine(settings, {"dev-b", huge, "plan9", huge}));
  ASSERT_EQ(settings.machines.size(), 1u);
  EXPECT_EQ(settings.machines[0].name, std::string(core::kMaxOutsideNameBytes, 'x'));
  EXPECT_EQ(settings.machines[0].os, "windows");
  EXPECT_EQ(settings.machines[0].addr, std::nullopt);
}

class PresenceTest : public ::testing::Test {
 protected:
  // service_base and the two callbacks are set here, after setup has been built from account and
  // local.
  PresenceTest() {
    account.temp_dir = dir.path();
    setup.service_base = service.base_url();
    setup.change_settings = [this](const std::function<bool(core::Settings&)>& change)
        -> std::expected<void, std::error_code> {
      // The bool returned by change is ignored, so whatever change did to the settings is saved.
      auto saved =
          core::update_settings(config(), local, [&](core::Settings& s) { (void)change(s); });
      if (!saved) return std::unexpected(saved.error());
      return {};
    };
    setup.restart_engine_if_running = [this] { ++restarts; };
  }

  std::filesystem::path config() const { return dir.path() / "config"; }

  // A failed ASSERT here returns from this helper only, so callers carry on after it.
  void sign_in(const std::string& email = "ann@example.com") {
    const auto tokens = service.session(email);
    ASSERT_TRUE(
        account::save_session(config(), {email, tokens["access_token"], tokens["refresh_token"]})
            .has_value());
  }

  // The paths the service was asked for since the last look.
  std::vector<std::string> asked() {
    // Clearing the log afterwards means each call sees only the requests made since the previous
    // call.
    std::vector<std::string> paths;
    for (const auto& request : service.log())
      paths.push_back(request["path"]);
    service.clear_log();
    return paths;
  }

  // One presence pass at the given time. Nothing waits, so 30 s intervals are tested instantly.
  void round(Clock::time_point now) { presence_round(state, setup, now); }

  // Makes the fake service hold a grant to this device from the device `from`, which later passes
  // can pick up.
  void grant_from(const std::string& from, const std::string& digest) {
    service.control("POST", "/__control/grants",
                    {{"device_id", account::load_device_id(account)},
                     {"from_device_id", from},
                     {"token_digest", digest}});
  }

  // Reads the settings back from disk, so tests see what was actually saved.
  core::Settings settings() { return core::load_settings(config(), local); }

  test::TempDir dir{"qx-presence"};
  platform::PosixProcessRunner runner;
  // Must be declared after dir, because members are built in declaration order and config() needs
  // dir's path.
  account::AccountContext account{config(), runner};
  qx::testing::FakeAccountService service;
  const core::LocalMachine local{"Desk", "windows", 1920, 1080};
  // Atomic because the thread test runs passes, and so this callback, on another thread.
  std::atomic<int> restarts{0};
  PresenceSetup setup{account, "", local, {}, {}, {}};
  PresenceState state;
  const Clock::time_point t0 = Clock::now();
  const std::vector<std::string> kRegisterAndBeat{"/api/devices/register",
                                                  "/api/devices/heartbeat"};
};

TEST_F(PresenceTest, RegistersOncePerSignInAndBeatsEveryHalfMinute) {
  round(t0);
  EXPECT_TRUE(asked().empty());  // signed out: nothing is sent

  sign_in();
  round(t0);
  EXPECT_EQ(asked(), kRegisterAndBeat);
  const auto device = service.state()["devices"][account::load_device_id(account)];
  EXPECT_EQ(device["name"], "Desk");
  // Pins the account clock at 120, so both pair codes are computed for the same instant from the
  // pair_secret the service received as hex.
  account.clock = [] { return std::int64_t{120}; };
  EXPECT_EQ(
      account::my_pair_code(account, "ann@example.com"),
      account::pair_code_at(*core::hex_decode(device["pair_secret"].get<std::string>()), 120));

  round(t0 + 10s);
  // Neither 10 s nor 29 s after the first beat reaches the 30 s interval.
  round(t0 + 29s);
  EXPECT_TRUE(asked().empty());
  round(t0 + 30s);
  EXPECT_EQ(asked(), std::vector<std::string>{"/api/devices/heartbeat"});

  // Signing out forgets the account; the same account signing in again registers again.
  account::delete_session(config());
  round(t0 + 40s);
  EXPECT_TRUE(asked().empty());
  sign_in();
  // Only 11 s after the last beat, yet the fresh sign-in registers and beats at once.
  round(t0 + 41s);
  EXPECT_EQ(asked(), kRegisterAndBeat);
  // So does another account, at once.
  sign_in("bob@example.com");
  round(t0 + 42s);
  EXPECT_EQ(asked(), kRegisterAndBeat);
}

TEST_F(PresenceTest, FailuresAreRetriedByLaterPasses) {
  sign_in();
  service.force({{"path", "/api/devices/register"}, {"status", 500}});
  round(t0);
  // A failed register is not followed by a heartbeat in the same pass.
  EXPECT_EQ(asked(), std::vector<std::string>{"/api/devices/register"});
  round(t0 + 10s);  // still not registered: tries again, then beats
  EXPECT_EQ(asked(), kRegisterAndBeat);

  // A failed heartbeat waits its half minute like any other.
  service.force({{"path", "/api/devices/heartbeat"}, {"status", 500}});
  // 30 s after the beat at 10 s, this heartbeat fails. The pass at 50 s sends nothing, so the log
  // holds one heartbeat.
  round(t0 + 40s);
  round(t0 + 50s);
  EXPECT_EQ(asked(), std::vector<std::string>{"/api/devices/heartbeat"});

  // A device the service lost registers again in the same pass and beats in the next.
  service.force(
      {{"path", "/api/devices/heartbeat"}, {"status", 404}, {"message", "device not registered"}});
  // 30 s after the failed beat, the 404 "device not registered" triggers a register in this pass.
  // The beat at 71 s then goes out at once, without waiting 30 s.
  round(t0 + 70s);
  EXPECT_EQ(asked(), (std::vector<std::string>{"/api/devices/heartbeat", "/api/devices/register"}));
  round(t0 + 71s);
  EXPECT_EQ(asked(), std::vector<std::string>{"/api/devices/heartbeat"});
  // None of these failures were written to the engine log.
  EXPECT_EQ(core::read_text_file(core::engine_log_path(config())).value_or(""), "");
}

TEST_F(PresenceTest, NewGrantsAreStoredRecordedAndRestartTheEngineOnce) {
  sign_in();
  round(t0);
  service.control("POST", "/__control/devices",
                  {{"email", "ann@example.com"},
                   {"device_id", "dev-b"},
                   {"name", "Laptop"},
                   {"os", "macos"},
                   {"lan_ip", "192.168.1.9"}});
  // dev-b is a device the service knows; dev-gone is not.
  grant_from("dev-b", kDigestB);
  grant_from("dev-gone", kDigestC);
  service.clear_log();
  round(t0 + 30s);
  // Both grants together cost a single device-list request after the heartbeat.
  EXPECT_EQ(asked(), (std::vector<std::string>{"/api/devices/heartbeat", "/api/devices"}));

  EXPECT_EQ(load_grants(config()), (std::vector<Grant>{{"dev-b", kDigestB, "Laptop"},
                                                       {"dev-gone", kDigestC, "远程电脑"}}));
  // Both new grants lead to one restart, not one per grant.
  EXPECT_EQ(restarts, 1);
  const core::Settings after = settings();
  const auto find = [&](std::string_view id) {
    return std::find_if(after.machines.begin(), after.machines.end(),
                        [&](const core::Machine& m) { return m.id == id; });
  };
  ASSERT_NE(find("acct-dev-b"), after.machines.end());
  EXPECT_EQ(find("acct-dev-b")->addr, "192.168.1.9:24801");
  ASSERT_NE(find("acct-dev-gone"), after.machines.end());
  EXPECT_EQ(find("acct-dev-gone")->name, "远程电脑");
  EXPECT_EQ(find("acct-dev-gone")->os, "windows");
  EXPECT_EQ(find("acct-dev-gone")->addr, std::nullopt);
  EXPECT_TRUE(find("acct-dev-gone")->on_canvas);

  // The same grant again changes nothing and restarts nothing.
  grant_from("dev-b", kDigestB);
  // Restarts stays at 1 and the saved settings are unchanged.
  round(t0 + 60s);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(settings(), after);
}

// Renames into place of a file in the folder, one per atomic write of it.
class WritesSeen {
 public:
  // Non-blocking, so counts() returns when no events are pending. Only IN_MOVED_TO is watched, so
  // only files renamed into the folder are counted, not in-place writes.
  explicit WritesSeen(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
  }
  ~WritesSeen() { ::close(fd_); }
  WritesSeen(const WritesSeen&) = delete;
  WritesSeen& operator=(const WritesSeen&) = delete;

  std::map<std::string, int> counts() {
    std::map<std::string, int> seen;
    // Aligned so the cast to inotify_event is valid. 64 KiB holds many events per read.
    alignas(inotify_event) char buffer[1 << 16];
    // Reads until read returns 0 or fails with no more events pending.
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Events with no name, which concern the watched folder itself, are not counted.
        if (event->len > 0) ++seen[event->name];
        // Each record is the fixed header followed by its name field of event->len bytes.
        at += sizeof(inotify_event) + event->len;
      }
    }
    return seen;
  }

 private:
  int fd_;
};

// A heartbeat with 2,000 grants writes "preauth.json" once and "settings.json" once (it once
// rewrote and flushed both files for every grant), and the machines it records can all be laid
// out.
TEST_F(PresenceTest, ThousandsOfGrantsAreWrittenOncePerHeartbeat) {
  sign_in();
  round(t0);
  constexpr int kGrants = 2000;
  for (int i = 0; i < kGrants; ++i)
    grant_from(fmt::format("dev-{}", i), fmt::format("{:064x}", i));
  // Set up after the first round, so only writes made by the next pass are counted.
  WritesSeen writes(config());
  round(t0 + 30s);
  EXPECT_EQ(writes.counts(),
            (std::map<std::string, int>{{"preauth.json", 1}, {"settings.json", 1}}));
  EXPECT_EQ(load_grants(config()).size(), std::size_t{kGrants});
  EXPECT_EQ(restarts, 1);
  const core::Settings after = settings();
  // One record per grant plus one more, and build_layout below confirms none of them overlap.
  EXPECT_EQ(after.machines.size(), std::size_t{kGrants + 1});
  const auto layout = build_layout(after);
  EXPECT_TRUE(layout) << layout.error();
}

TEST_F(PresenceTest, GrantFromAMachineThisSideConnectsToKeepsThatMachine) {
  core::Settings mine;
  mine.machines.push_back(core::Machine{.id = "acct-dev-b", .name = "Mine", .token = "t"});
  // Saved before signing in, so the first pass meets a token-holding record for dev-b.
  ASSERT_TRUE(core::store_settings(config(), mine).has_value());
  const core::Settings before = settings();
  sign_in();
  grant_from("dev-b", kDigestB);
  round(t0);
  EXPECT_EQ(load_grants(config()).size(), 1u);
  // The grant is stored and restarts the engine, while the settings stay exactly as before.
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(settings(), before);
}

TEST_F(PresenceTest, StorageFailuresAreLogged) {
  sign_in();
  round(t0);
  // "preauth.json" cannot be written where a folder stands.
  std::filesystem::create_directories(grants_path(config()));
  setup.change_settings = [](const auto&) -> std::expected<void, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::read_only_file_system));
  };
  grant_from("dev-b", kDigestB);
  round(t0 + 30s);
  // The grant could not be stored, so no restart is asked for.
  EXPECT_EQ(restarts, 0);
  const std::string log = core::read_text_file(core::engine_log_path(config())).value_or("");
  EXPECT_NE(log.find("preauth save failed: "), std::string::npos);

  std::filesystem::remove_all(grants_path(config()));
  grant_from("dev-b", kDigestB);
  round(t0 + 60s);
  // Now the grant is stored and a restart follows, even though the settings save still fails and
  // is logged per device.
  EXPECT_EQ(restarts, 1);
  EXPECT_NE(core::read_text_file(core::engine_log_path(config()))
                .value_or("")
                .find("apply_grants: settings save FAILED for dev-b: "),
            std::string::npos);
}

TEST_F(PresenceTest, ThreadRunsItsFirstPassAtOnceAndStopsWithoutWaitingOutItsSleep) {
  sign_in();
  auto thread = std::make_unique<PresenceThread>(setup);  // the documented 10 s between passes
  // The first pass is seen well before 10 s would have passed, so the thread does not sleep before
  // its first pass.
  ASSERT_TRUE(testing::eventually([&] { return service.log().size() >= 2; }));
  const auto before = Clock::now();
  // Destroying the thread must stop it without waiting out its sleep between passes. The check
  // below allows 5 s.
  thread.reset();
  EXPECT_LT(Clock::now() - before, 5s);
  // Only the first pass ran: one register and one heartbeat.
  EXPECT_EQ(asked(), kRegisterAndBeat);
}

}  // namespace
}  // namespace qx::engine
