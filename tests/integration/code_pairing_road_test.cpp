// Two programs of one account pair by code through the account service, as their users would
// on the devices page: A types B's current six-digit code, B's poll shows the request, B
// accepts, both record the pairing, and A then drives B, directly or through the relay when
// B's LAN address cannot be reached.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "account/device_identity.h"
#include "core/engine_log.h"
#include "core/private_file.h"
#include "engine/pairing/grants.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_relay_server.h"
#include "net/socket.h"
#include "program_node.h"
#include "support/temp_dir.h"

namespace qx::integration {
namespace {

using namespace std::chrono_literals;

std::uint16_t port_free_on_both() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::uint16_t port = free_port("127.0.0.42");
    if (net::TcpListener::bind(*net::SocketAddress::parse(fmt::format("127.0.0.43:{}", port)))) {
      return port;
    }
  }
  return 0;
}

struct CodePairingRoad : ::testing::Test {
  qx::testing::FakeAccountService service;
  qx::testing::FakeRelayServer relay{{.hold_signals = true}};
  test::ScopedEnv auth_api{"QUORVEX_AUTH_API", service.base_url()};
  test::ScopedEnv relay_address{"QUORVEX_RELAY_URL", relay.url()};
  // Both engines listen on one port, each on its own address, as machines of a LAN do.
  const std::uint16_t port = port_free_on_both();
  std::unique_ptr<ProgramNode> a;
  std::unique_ptr<ProgramNode> b;
  std::string a_id, b_id;

  // B tells the service b_lan_ip as its LAN address.
  void start(const std::string& b_lan_ip) {
    a = std::make_unique<ProgramNode>("a", "Alpha", "127.0.0.42", port, "127.0.0.42");
    b = std::make_unique<ProgramNode>("b", "Bravo", "127.0.0.43", port, b_lan_ip);
    a->app->services.pairing_port = port;
    b->app->services.pairing_port = port;
    a_id = account::load_device_id(*a->account);
    b_id = account::load_device_id(*b->account);
    service.configure({{"relay_token_format", "relay-{from}-{to}"}});
    relay.add_device(fmt::format("relay-{}-{}", a_id, b_id), a_id, b_id);
    relay.add_device(fmt::format("relay-{}-{}", b_id, a_id), b_id, a_id);

    ASSERT_NO_FATAL_FAILURE(a->run(a->own_settings()));
    ASSERT_NO_FATAL_FAILURE(b->run(b->own_settings()));
    const std::string login = R"({"email":"ann@example.com","password":"12345678"})";
    ASSERT_FALSE(a->reply("auth_register", login).empty());
    ASSERT_FALSE(b->reply("auth_login", login).empty());
    ASSERT_TRUE(eventually([&] {
      const auto devices = service.state()["devices"];
      return devices.contains(a_id) && devices.contains(b_id);
    }));
  }

  // The pairing as the two users do it; gives A's reply.
  std::string pair_by_code() {
    const auto code = nlohmann::json::parse(b->reply("get_my_pair_code"))["code"];
    EXPECT_TRUE(code.is_string());
    auto asked = std::async(std::launch::async, [&] {
      return a->reply("start_code_pairing",
                      nlohmann::json{{"code", " " + code.get<std::string>()}}.dump());
    });
    nlohmann::json shown;
    EXPECT_TRUE(eventually([&] {
      shown = nlohmann::json::parse(b->reply("get_code_pair_request"));
      return !shown["id"].is_null();
    }));
    EXPECT_EQ(shown["name"], "Alpha");
    EXPECT_EQ(shown["email"], "ann@example.com");
    EXPECT_EQ(b->reply("answer_code_pair_request",
                       nlohmann::json{{"id", shown["id"]}, {"accept", true}}.dump()),
              "{\n  \"status\": \"ok\"\n}");
    EXPECT_EQ(b->reply("get_code_pair_request"), "{\n  \"id\": null\n}");
    return asked.get();
  }

  // What the user does next on A's canvas: puts B to the right of A.
  void place_b_on_a_canvas() {
    auto doc = nlohmann::json::parse(a->reply("get_settings"));
    for (auto& machine : doc["machines"]) {
      if (machine["id"] != "acct-" + b_id) continue;
      machine["on_canvas"] = true;
      machine["x"] = 192;
      machine["y"] = 0;
    }
    ASSERT_TRUE(a->invoke("save_settings", nlohmann::json{{"settings", doc.dump()}}.dump()));
  }

  void drive_b() {
    EngineNode& an = a->node;
    ASSERT_TRUE(eventually([&] { return a->engine_phase() == "connected"; }, 20s));
    ASSERT_TRUE(eventually([&] { return an.capture->running(); }));
    an.capture->move_to({1900, 500});
    an.push_against({1919, 500}, [&] { return an.capture->swallowing(); });
    ASSERT_TRUE(eventually([&] { return !an.capture->warps().empty(); }));
    an.capture->key('Q', true);
    an.capture->key('Q', false);
    ASSERT_TRUE(eventually([&] {
      const auto seen = describe(b->node.sink->records());
      return std::find(seen.begin(), seen.end(), "key 81 up") != seen.end();
    }));
  }

  // Both sides hold the pairing: A the token, B the grant for A's token and A's record.
  void expect_both_recorded(const std::optional<std::string>& path, const std::string& b_addr) {
    core::Settings a_live;
    const core::Machine* b_record = a->live_machine("acct-" + b_id, a_live);
    ASSERT_NE(b_record, nullptr);
    ASSERT_TRUE(b_record->token);
    EXPECT_EQ(b_record->addr, b_addr);
    EXPECT_EQ(b_record->path, path);
    EXPECT_FALSE(b_record->on_canvas);
    const auto grants = engine::load_grants(b->node.dir.path());
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].device_id, a_id);
    core::Settings b_live;
    const core::Machine* a_record = b->live_machine("acct-" + a_id, b_live);
    ASSERT_NE(a_record, nullptr);
    EXPECT_FALSE(a_record->token);
    EXPECT_TRUE(a_record->on_canvas);
  }
};

TEST_F(CodePairingRoad, AcceptedCodeLetsADriveBDirectly) {
  ASSERT_NO_FATAL_FAILURE(start("127.0.0.43"));
  EXPECT_EQ(pair_by_code(), "{\n  \"status\": \"connected\"\n}");
  ASSERT_NO_FATAL_FAILURE(expect_both_recorded(std::nullopt, fmt::format("127.0.0.43:{}", port)));
  ASSERT_NO_FATAL_FAILURE(place_b_on_a_canvas());
  ASSERT_NO_FATAL_FAILURE(drive_b());
  EXPECT_EQ(engine::read_status(*a->engine_shared()).path, "lan");
  // Asked again with B's code, A is already paired with B.
  EXPECT_EQ(pair_by_code(), "{\n  \"status\": \"already\"\n}");
}

TEST_F(CodePairingRoad, WithTheLanAddressBlockedTheRelayCarriesTheCheckAndTheSession) {
  // Nothing listens where B says it is.
  ASSERT_NO_FATAL_FAILURE(start("127.0.0.49"));
  EXPECT_EQ(pair_by_code(), "{\n  \"status\": \"connected\"\n}");
  ASSERT_NO_FATAL_FAILURE(expect_both_recorded("relay", fmt::format("127.0.0.49:{}", port)));
  EXPECT_NE(core::read_text_file(core::engine_log_path(a->node.dir.path()))
                .value_or("")
                .find("devices_connect: LAN probe to 127.0.0.49 failed ("),
            std::string::npos);
  ASSERT_NO_FATAL_FAILURE(place_b_on_a_canvas());
  ASSERT_NO_FATAL_FAILURE(drive_b());
  EXPECT_EQ(engine::read_status(*a->engine_shared()).path, "relay");
}

TEST_F(CodePairingRoad, DevicesConnectWaitsForThePeerToLearnTheGrantAndThenSaysAlready) {
  ASSERT_NO_FATAL_FAILURE(start("127.0.0.43"));
  const auto connect = [](ProgramNode& from, const std::string& id, const std::string& name,
                          const std::string& ip) {
    return from.reply(
        "devices_connect",
        nlohmann::json{{"deviceId", id}, {"name", name}, {"os", "windows"}, {"lanIp", ip}}.dump());
  };
  // B accepts A's token once its own heartbeat brought the grant.
  EXPECT_EQ(connect(*a, b_id, "Bravo", "127.0.0.43"), "{\n  \"status\": \"connected\"\n}");
  ASSERT_NO_FATAL_FAILURE(expect_both_recorded(std::nullopt, fmt::format("127.0.0.43:{}", port)));
  service.clear_log();
  EXPECT_EQ(connect(*a, b_id, "Bravo", "127.0.0.43"), "{\n  \"status\": \"already\"\n}");
  // Heartbeats and code-request polls of both programs go on meanwhile; no grant is asked for.
  for (const auto& request : service.log()) {
    EXPECT_EQ(request.value("path", "").find("/connect-grant"), std::string::npos) << request;
  }

  // B's record of A came from the grant and holds no token: B connects to A anew and the
  // record becomes B's own, right of B and off its canvas.
  EXPECT_EQ(connect(*b, a_id, "Alpha", "127.0.0.42"), "{\n  \"status\": \"connected\"\n}");
  core::Settings b_live;
  const core::Machine* a_record = b->live_machine("acct-" + a_id, b_live);
  ASSERT_NE(a_record, nullptr);
  EXPECT_TRUE(a_record->token);
  EXPECT_EQ(a_record->x, 192);
  EXPECT_FALSE(a_record->on_canvas);
}

}  // namespace
}  // namespace qx::integration
