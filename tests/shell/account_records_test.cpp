// How the account side records machines in the live settings: the "already paired" test of a
// connect, the record of a connected peer, and the record of a machine that was granted
// access to this one, which no stale page save may drop and a repeated grant never rewrites.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "net/discovery.h"
#include "net/udp_socket.h"
#include "shell/account_commands.h"
#include "shell/device_commands.h"
#include "shell/engine_control.h"
#include "shell/shell_fixture.h"

namespace qx::shell {
namespace {

using testing::eventually;
using testing::ShellFixture;

core::Machine with_token(std::string id, std::optional<std::string> addr) {
  return core::Machine{.id = std::move(id), .addr = std::move(addr), .token = "t"};
}

TEST(AlreadyPaired, LooksAtMachinesWithATokenByKeyOrAddressHost) {
  core::Settings settings;
  settings.machines = {with_token("acct-d1", std::nullopt),
                       with_token("peer-x", "192.168.1.7:24801"),
                       with_token("peer-y", "192.168.1.8"),
                       core::Machine{.id = "acct-d2", .addr = "192.168.1.9:24801"}};
  SharedSettings live(settings);
  EXPECT_TRUE(already_paired(live, "acct-d1", "10.0.0.1"));
  EXPECT_TRUE(already_paired(live, "acct-zz", "192.168.1.7"));
  // An address without a port never matches; machines without a token are skipped.
  EXPECT_FALSE(already_paired(live, "acct-zz", "192.168.1.8"));
  EXPECT_FALSE(already_paired(live, "acct-d2", "192.168.1.9"));
}

TEST(AccountPeerMachine, StandsRightOfTheOwnMachineOffTheCanvas) {
  core::Settings settings;
  settings.self_id = "pc";
  const ConnectOutcome relayed{"tok", "relay"};
  const core::Machine alone =
      account_peer_machine(settings, "d1", "客厅", "macos", "10.0.0.7:24801", relayed);
  EXPECT_EQ(alone, (core::Machine{.id = "acct-d1",
                                  .name = "客厅",
                                  .os = "macos",
                                  .role = "controlled",
                                  .resolution = {1920, 1080},
                                  .addr = "10.0.0.7:24801",
                                  .token = "tok",
                                  .path = "relay",
                                  .on_canvas = false}));
  settings.machines.push_back(core::Machine{
      .id = "pc", .role = "controlled", .resolution = {2560, 1440}, .x = 10, .y = -5});
  const core::Machine beside =
      account_peer_machine(settings, "d1", "客厅", "macos", "10.0.0.7:24801", {"tok", {}});
  EXPECT_EQ(beside.role, "controller");
  EXPECT_EQ(beside.x, 266);
  EXPECT_EQ(beside.y, -5);
  EXPECT_EQ(beside.path, std::nullopt);
}

// A connected account machine that announces itself on the LAN is recorded with the screen
// size it announces, not the assumed 1920 x 1080.
TEST(AccountPeerMachine, TakesTheScreenSizeTheMachineAnnounces) {
  ShellFixture fx;
  core::Settings settings = testing::paired_settings();
  settings.general.discovery = true;
  fx.write_settings(settings);
  fx.run();
  std::uint16_t discovery_port = 0;
  fx.app->state().discovery.with([&](const std::optional<net::DiscoveryService>& d) {
    if (d) discovery_port = d->port();
  });
  ASSERT_NE(discovery_port, 0);
  auto sender = net::UdpSocket::bind(net::SocketAddress::v4({127, 0, 0, 1}, 0));
  ASSERT_TRUE(sender);
  const std::string line = "QXAN/1 dev-b linux 24801 1280x800 Lap";
  ASSERT_TRUE(eventually([&] {
    (void)sender->send_to({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()},
                          net::SocketAddress::loopback_v4(discovery_port));
    return fx.text_of(fx.invoke("discover_peers")).find("dev-b") != std::string::npos;
  }));

  // The token is one this program's own engine accepts: the check of the grant passes.
  ASSERT_TRUE(eventually([&] { return fx.engine_shared()->bound_port.load() != 0; }));
  fx.app->services.pairing_port = fx.engine_shared()->bound_port.load();
  const auto connected =
      finish_device_connect(*fx.app, "dev-b", "Lap", "linux", "127.0.0.1", std::string(64, 'a'));
  ASSERT_TRUE(connected) << connected.error();
  const core::Settings stored = fx.stored_settings();
  ASSERT_EQ(stored.machines.back().id, "acct-dev-b");
  EXPECT_EQ(stored.machines.back().resolution, (core::Resolution{1280, 800}));
}

class GrantRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.write_settings(testing::paired_settings());
    fx.run();
  }
  // Stamps the settings file with a time an hour ago, in whole seconds (what every file
  // system keeps): any write (a new file renamed into its place) gives it a new one.
  void stamp_settings() {
    stamp_ = std::chrono::floor<std::chrono::seconds>(
        std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    std::filesystem::last_write_time(fx.config / "settings.json", stamp_);
  }
  bool settings_untouched() const {
    return std::filesystem::last_write_time(fx.config / "settings.json") == stamp_;
  }
  std::filesystem::file_time_type stamp_;
  ShellFixture fx;
};

TEST_F(GrantRecords, APageSaveFromAStaleCopyKeepsTheGrantedMachine) {
  const std::string stale = fx.text_of(fx.invoke("get_settings"));
  apply_grants(*fx.app, {"dev-b", "Laptop", "macos", ""});
  ASSERT_EQ(fx.stored_settings().machines.back().id, "acct-dev-b");

  auto page = nlohmann::json::parse(stale);
  page["appearance"]["theme"] = "dark";
  ASSERT_TRUE(fx.invoke("save_settings", nlohmann::json{{"settings", page.dump()}}.dump()));
  const core::Settings stored = fx.stored_settings();
  EXPECT_EQ(stored.appearance.theme, "dark");
  ASSERT_EQ(stored.machines.size(), 3u);
  EXPECT_EQ(stored.machines[2].id, "acct-dev-b");
  EXPECT_FALSE(stored.machines[2].token);
}

// A connect stores the token in the record that the grant made; the page's copy from before
// holds that record without a token, and its save must not take the token away again. A
// record of the same machine under another id that the native side dropped stays dropped.
TEST_F(GrantRecords, APageSaveFromAStaleCopyKeepsATokenStoredSince) {
  apply_grants(*fx.app, {"dev-b", "Laptop", "macos", "10.0.0.4"});
  const std::string stale = fx.text_of(fx.invoke("get_settings"));
  const auto stored_token = [&](std::string_view id) -> std::optional<std::string> {
    for (const core::Machine& m : fx.stored_settings().machines)
      if (m.id == id) return m.token.value_or("<none>");
    return std::nullopt;
  };
  ASSERT_EQ(stored_token("acct-dev-b"), "<none>");
  ASSERT_TRUE(change_live_settings(
      fx.config, fx.app->services.local, *fx.app->state().settings, [](core::Settings& s) {
        for (core::Machine& m : s.machines)
          if (m.id == "acct-dev-b") {
            m.token = "granted-token";
            m.addr = "10.0.0.2:24801";
          }
        std::erase_if(s.machines, [](const core::Machine& m) { return m.id == "peer-10-0-0-2"; });
      }));

  auto page = nlohmann::json::parse(stale);
  page["appearance"]["theme"] = "dark";
  ASSERT_TRUE(fx.invoke("save_settings", nlohmann::json{{"settings", page.dump()}}.dump()));
  EXPECT_EQ(fx.stored_settings().appearance.theme, "dark");
  EXPECT_EQ(stored_token("acct-dev-b"), "granted-token");
  EXPECT_EQ(stored_token("peer-10-0-0-2"), std::nullopt);
}

TEST_F(GrantRecords, AGrantThatChangesNothingWritesNothing) {
  apply_grants(*fx.app, {"dev-b", "Laptop", "macos", "10.0.0.4"});
  stamp_settings();
  apply_grants(*fx.app, {"dev-b", "Laptop", "macos", "10.0.0.4"});
  EXPECT_TRUE(settings_untouched());

  // A machine this side connects to itself is never replaced by a grant.
  fx.app->state().settings->value.machines.push_back(with_token("acct-dev-c", std::nullopt));
  const core::Settings before = fx.app->state().settings->copy();
  apply_grants(*fx.app, {"dev-c", "Other", "linux", ""});
  EXPECT_TRUE(settings_untouched());
  EXPECT_EQ(fx.app->state().settings->copy(), before);
}

}  // namespace
}  // namespace qx::shell
