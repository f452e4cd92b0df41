#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "core/paired_machines.h"
#include "shell/shell_fixture.h"

namespace qx::shell {
namespace {

using namespace std::chrono_literals;
using testing::ShellFixture;

TEST(LanPairingCommands, RefusedWithoutDiscoveryOrAVisiblePeer) {
  for (const bool discovery : {false, true}) {
    ShellFixture fx;
    core::Settings settings = testing::paired_settings();
    settings.general.discovery = discovery;
    fx.write_settings(settings);
    fx.run();
    const auto outcome = fx.invoke("start_pairing_request", R"({"id":"someone","ip":"10.0.0.7"})");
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

  // Discovery on in the asking program, and what it hears.
  testing::HeardPeers hear_on_asking() {
    auto page = nlohmann::json::parse(asking.text_of(asking.invoke("get_settings")));
    page["general"]["discovery"] = true;
    EXPECT_TRUE(asking.invoke("save_settings", nlohmann::json{{"settings", page.dump()}}.dump()));
    return testing::HeardPeers::of(asking);
  }
  // The answering program's announcement, as discovery hears it.
  std::string announcement() const {
    return fmt::format("QXAN/1 install-2 linux {} 1920x1080 test-pc",
                       asking.app->services.pairing_port);
  }

  // The answering program's page shows the request that waits and the user accepts it, as the
  // card does: by its number. Gives the request as shown.
  nlohmann::json accept_shown_request() {
    EXPECT_TRUE(testing::eventually(
        [&] { return answering.text_of(answering.invoke("get_pair_request")) != "null"; }));
    const auto shown =
        nlohmann::json::parse(answering.text_of(answering.invoke("get_pair_request")));
    const auto answered =
        answering.invoke("answer_pair_request",
                         nlohmann::json{{"number", shown["number"]}, {"accept", true}}.dump());
    EXPECT_TRUE(answered && std::get<bool>(*answered));
    return shown;
  }

  // The asking program requests by address, the answering one accepts; gives the token that
  // both now hold.
  std::string pair() {
    auto reply = std::async(std::launch::async, [&] {
      return asking.invoke("start_pairing_request_ip", R"({"ip":" 127.0.0.1 "})");
    });
    EXPECT_EQ(accept_shown_request()["id"], "install-1");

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
  const auto heard = hear_on_asking();
  ASSERT_TRUE(testing::eventually([&] {
    heard.send_from(net::SocketAddress::loopback_v4(0), announcement());
    return heard.listed("install-2");
  }));

  auto reply = std::async(std::launch::async, [&] {
    return asking.invoke("start_pairing_request", R"({"id":"install-2","ip":"127.0.0.1"})");
  });
  accept_shown_request();
  const auto outcome = reply.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(asking.stored_settings().machines.back().install_id, "install-2");
  EXPECT_TRUE(testing::eventually(
      [&] { return answering.stored_settings().machines.back().install_id == "install-1"; }));

  ASSERT_TRUE(testing::eventually([&] {
    heard.send_from(net::SocketAddress::v4({127, 0, 0, 3}, 0), announcement());
    return heard.address_of("install-2") == "127.0.0.3";
  }));
  heard.flood_from(net::SocketAddress::loopback_v4(0), "test-pc");
  EXPECT_EQ(heard.address_of("install-2"), "127.0.0.3");
}

// The found list shows a machine at the address it was heard from; a neighbour that repeats its
// announcement from another address moves it in the table. The click on the row asks only at
// the address the row showed: nobody is asked, and nothing recorded, once it moved.
TEST_F(TwoPrograms, AFoundMachineIsAskedOnlyAtTheAddressItsRowShowed) {
  const auto heard = hear_on_asking();
  ASSERT_TRUE(testing::eventually([&] {
    heard.send_from(net::SocketAddress::loopback_v4(0), announcement());
    return heard.address_of("install-2") == "127.0.0.1";
  }));
  ASSERT_TRUE(testing::eventually([&] {
    heard.send_from(net::SocketAddress::v4({127, 0, 0, 3}, 0), announcement());
    return heard.address_of("install-2") == "127.0.0.3";
  }));
  const auto machines_before = asking.stored_settings().machines;

  struct Case {
    const char* name;
    const char* args;
    std::string failure;
  };
  const Case cases[] = {
      {"moved", R"({"id":"install-2","ip":"127.0.0.1"})",
       "这台电脑的地址已经变了（列表上显示的是 127.0.0.1），没有发出请求。请重新搜索，"
       "再从列表里连接。"},
      {"gone", R"({"id":"install-9","ip":"127.0.0.1"})", "device no longer visible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = std::async(std::launch::async,
                            [&] { return asking.invoke("start_pairing_request", c.args); });
    ASSERT_EQ(reply.wait_for(10s), std::future_status::ready) << "a request was sent";
    const auto outcome = reply.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.failure);
  }
  EXPECT_EQ(answering.text_of(answering.invoke("get_pair_request")), "null");
  EXPECT_EQ(answering.log_text().find("pairing request from"), std::string::npos);
  EXPECT_EQ(asking.stored_settings().machines, machines_before);
}
#endif

}  // namespace
}  // namespace qx::shell
