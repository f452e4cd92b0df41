#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "core/paired_machines.h"
#include "shell/shell_fixture.h"

namespace qx::shell {
namespace {

using testing::ShellFixture;

TEST(LanPairingCommands, RefusedWithoutDiscoveryOrAVisiblePeer) {
  for (const bool discovery : {false, true}) {
    ShellFixture fx;
    core::Settings settings = testing::paired_settings();
    settings.general.discovery = discovery;
    fx.write_settings(settings);
    fx.run();
    const auto outcome = fx.invoke("start_pairing_request", R"({"id":"someone"})");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), discovery ? "device no longer visible" : "discovery is off");
  }
}

class TwoPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    asking.write_settings(testing::paired_settings());
    core::Settings other = testing::paired_settings();
    other.install_id = "install-2";
    other.machines.resize(1);
    answering.write_settings(other);
    asking.run();
    answering.run();
    ASSERT_TRUE(
        testing::eventually([&] { return answering.engine_shared()->bound_port.load() != 0; }));
    asking.app->services.pairing_port = answering.engine_shared()->bound_port.load();
  }

  // The asking program requests by address, the answering one accepts; gives the token that
  // both now hold.
  std::string pair() {
    auto reply = std::async(std::launch::async, [&] {
      return asking.invoke("start_pairing_request_ip", R"({"ip":" 127.0.0.1 "})");
    });
    EXPECT_TRUE(testing::eventually(
        [&] { return answering.text_of(answering.invoke("get_pair_request")) != "null"; }));
    const auto request =
        nlohmann::json::parse(answering.text_of(answering.invoke("get_pair_request")));
    EXPECT_EQ(request["id"], "install-1");
    EXPECT_TRUE(answering.invoke("answer_pair_request", R"({"accept":true})"));

    const auto outcome = reply.get();
    if (!outcome) {
      ADD_FAILURE() << outcome.error();
      return {};
    }
    EXPECT_EQ(nlohmann::json::parse(asking.text_of(outcome)),
              (nlohmann::json{{"peer_name", "test-pc"}}));
    const core::Settings asked = asking.stored_settings();
    EXPECT_EQ(asked.machines.back().id, "peer-127-0-0-1");
    const std::string token = asked.machines.back().token.value_or("");
    EXPECT_FALSE(token.empty());
    EXPECT_TRUE(testing::eventually(
        [&] { return answering.stored_settings().machines.back().token == token; }));
    return token;
  }

  std::uint64_t settings_rev(ShellFixture& fx) {
    return nlohmann::json::parse(fx.text_of(fx.invoke("get_status")))["settings_rev"]
        .get<std::uint64_t>();
  }

  ShellFixture asking;
  ShellFixture answering;
};

TEST_F(TwoPrograms, PairByRequestAndAnswer) {
  const std::string token = pair();
  EXPECT_EQ(answering.stored_settings().machines.back().id, "peer-127-0-0-1");
  EXPECT_EQ(asking.stored_settings().machines.back().token, token);
}

// The page of the answering side holds the settings it read before the second pairing; its
// next save (any switch) must not put the first token back.
TEST_F(TwoPrograms, AStaleCopyFromThePageKeepsTheNewToken) {
  const std::string first = pair();
  const std::string stale = answering.text_of(answering.invoke("get_settings"));
  const std::uint64_t read_at = settings_rev(answering);
  const std::string second = pair();
  ASSERT_NE(second, first);
  EXPECT_GT(settings_rev(answering), read_at) << "the page learns that its copy is stale";

  auto page = nlohmann::json::parse(stale);
  page["general"]["auto_update"] = !page["general"]["auto_update"].get<bool>();
  ASSERT_TRUE(answering.invoke("save_settings", nlohmann::json{{"settings", page.dump()}}.dump()));
  const core::Settings stored = answering.stored_settings();
  EXPECT_EQ(stored.general.auto_update, page["general"]["auto_update"].get<bool>());
  ASSERT_EQ(stored.machines.size(), 2u);
  EXPECT_EQ(stored.machines.back().token, second);
  const auto live = nlohmann::json::parse(answering.text_of(answering.invoke("get_settings")));
  EXPECT_EQ(live["machines"][1]["token"], second);
}

#ifndef _WIN32  // sends from a second loopback address, which Wine's loopback does not carry
// A pairing asked through discovery ties each side's record to the install id that the other
// machine announces: the asking side takes the id it asked through, the answering side the one
// the request gave. The running discovery then keeps the paired machine by that id when it has
// moved and made-up machines sent from its old address fill the table, so that the connect loop
// can still find it there.
TEST_F(TwoPrograms, APairingThroughDiscoveryKeepsThePeerListedWhereverItMoves) {
  auto page = nlohmann::json::parse(asking.text_of(asking.invoke("get_settings")));
  page["general"]["discovery"] = true;
  ASSERT_TRUE(asking.invoke("save_settings", nlohmann::json{{"settings", page.dump()}}.dump()));
  const auto heard = testing::HeardPeers::of(asking);
  const std::string line =
      fmt::format("QXAN/1 install-2 linux {} 1920x1080 test-pc", asking.app->services.pairing_port);
  ASSERT_TRUE(testing::eventually([&] {
    heard.send_from(net::SocketAddress::loopback_v4(0), line);
    return heard.listed("install-2");
  }));

  auto reply = std::async(std::launch::async, [&] {
    return asking.invoke("start_pairing_request", R"({"id":"install-2"})");
  });
  ASSERT_TRUE(testing::eventually(
      [&] { return answering.text_of(answering.invoke("get_pair_request")) != "null"; }));
  ASSERT_TRUE(answering.invoke("answer_pair_request", R"({"accept":true})"));
  const auto outcome = reply.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(asking.stored_settings().machines.back().install_id, "install-2");
  EXPECT_TRUE(testing::eventually(
      [&] { return answering.stored_settings().machines.back().install_id == "install-1"; }));

  ASSERT_TRUE(testing::eventually([&] {
    heard.send_from(net::SocketAddress::v4({127, 0, 0, 3}, 0), line);
    return heard.address_of("install-2") == "127.0.0.3";
  }));
  heard.flood_from(net::SocketAddress::loopback_v4(0), "test-pc");
  EXPECT_EQ(heard.address_of("install-2"), "127.0.0.3");
}
#endif

}  // namespace
}  // namespace qx::shell
