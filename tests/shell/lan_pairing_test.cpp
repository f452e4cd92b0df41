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

TEST(LanPairingCommands, TwoProgramsPairByRequestAndAnswer) {
  ShellFixture asking;
  ShellFixture answering;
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

  auto reply = std::async(std::launch::async, [&] {
    return asking.invoke("start_pairing_request_ip", R"({"ip":" 127.0.0.1 "})");
  });
  ASSERT_TRUE(testing::eventually(
      [&] { return answering.text_of(answering.invoke("get_pair_request")) != "null"; }));
  const auto request =
      nlohmann::json::parse(answering.text_of(answering.invoke("get_pair_request")));
  EXPECT_EQ(request["id"], "install-1");
  ASSERT_TRUE(answering.invoke("answer_pair_request", R"({"accept":true})"));

  const auto outcome = reply.get();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(nlohmann::json::parse(asking.text_of(outcome)),
            (nlohmann::json{{"peer_name", "test-pc"}}));
  const core::Settings asked = asking.stored_settings();
  ASSERT_EQ(asked.machines.back().id, "peer-127-0-0-1");
  ASSERT_TRUE(asked.machines.back().token);
  ASSERT_TRUE(testing::eventually(
      [&] { return answering.stored_settings().machines.back().id == "peer-127-0-0-1"; }));
  EXPECT_EQ(answering.stored_settings().machines.back().token, asked.machines.back().token);
}

}  // namespace
}  // namespace qx::shell
