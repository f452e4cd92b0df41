// The account commands of a running program against the fake account service, called as the
// pages call them: sign-in and registration, the device list and unbind, the own pair code,
// sign-out, and the presence heartbeat that setup starts and whose grants become machines.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "account/device_identity.h"
#include "account/pair_secret.h"
#include "account/session_store.h"
#include "core/engine_log.h"
#include "core/private_file.h"
#include "fakes/fake_account_service.h"
#include "program_node.h"
#include "support/temp_dir.h"

namespace qx::integration {
namespace {

// Replies are compared as text, so these match the program's two-space pretty-printed JSON
// exactly, including key order.
const std::string kSignedOut = "{\n  \"logged_in\": false,\n  \"email\": null\n}";
const std::string kSignedIn = "{\n  \"logged_in\": true,\n  \"email\": \"ann@example.com\"\n}";

std::string credentials(std::string_view email, std::string_view password) {
  return nlohmann::json{{"email", email}, {"password", password}}.dump();
}

// Members are built in declaration order: the service first, then QUORVEX_AUTH_API pointing at it,
// then the node. The variable is therefore set before the node exists, and destruction runs in
// reverse.
struct AccountCommands : ::testing::Test {
  qx::testing::FakeAccountService service;
  test::ScopedEnv auth_api{"QUORVEX_AUTH_API", service.base_url()};
  ProgramNode a{"a", "Alpha", "127.0.0.44", 0, "10.1.2.3"};

  std::string own_id() { return account::load_device_id(*a.account); }
  // Flattens the fake service's request log into "METHOD path" strings in log order, so asked()
  // and the heartbeat count can match exact strings.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& request : service.log())
      out.push_back(request["method"].get<std::string>() + " " +
                    request["path"].get<std::string>());
    return out;
  }
  bool asked(std::string_view what) {
    const auto seen = paths();
    return std::find(seen.begin(), seen.end(), what) != seen.end();
  }
  // Runs a command that must fail and returns its error text. A success adds a non-fatal failure
  // and returns an empty string, so the caller's comparison also fails without ending the test.
  std::string failure(std::string_view name, std::string args = "{}") {
    const auto outcome = a.invoke(name, std::move(args));
    if (outcome) {
      ADD_FAILURE() << name << " succeeded";
      return {};
    }
    return outcome.error();
  }
  // Counts "engine start requested" lines in the engine log. A missing log reads as empty and
  // gives 0.
  std::size_t engine_starts() {
    const std::string log =
        core::read_text_file(core::engine_log_path(a.node.dir.path())).value_or("");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("engine start requested", at)) != std::string::npos;
         ++at)
      ++n;
    return n;
  }
};

TEST_F(AccountCommands, SignInDevicesAndSignOutThroughTheCommandSurface) {
  ASSERT_NO_FATAL_FAILURE(a.run(a.own_settings()));
  EXPECT_EQ(a.reply("auth_status"), kSignedOut);

  // Refused before anything is sent, or by the service with its message mapped.
  EXPECT_EQ(failure("auth_register", credentials(" ann@example.com", "12345678")),
            "邮箱格式不对，检查一下再试");
  // Seven characters are refused; eight, as in "12345678", are accepted below.
  EXPECT_EQ(failure("auth_register", credentials("ann@example.com", "1234567")), "密码至少要 8 位");
  // Both refusals happened locally: the service logged no request.
  EXPECT_TRUE(service.log().empty());
  // No account exists yet, so the service rejects the login and its error is mapped to this
  // message.
  EXPECT_EQ(failure("auth_login", credentials("ann@example.com", "12345678")), "邮箱或密码不正确");

  // The reply shows the lowercase address, and the lowercase registration after it is refused as a
  // duplicate, so the email is matched without regard to case.
  EXPECT_EQ(a.reply("auth_register", credentials("Ann@Example.com", "12345678")), kSignedIn);
  EXPECT_EQ(failure("auth_register", credentials("ann@example.com", "12345678")),
            "这个邮箱已经注册过了，直接登录就行");
  EXPECT_EQ(a.reply("auth_login", credentials("ann@example.com", "12345678")), kSignedIn);
  EXPECT_EQ(a.reply("auth_status"), kSignedIn);

  // Presence registers this installation with its LAN address and beats.
  ASSERT_TRUE(eventually([&] { return asked("POST /api/devices/heartbeat"); }));
  EXPECT_TRUE(asked("POST /api/devices/register"));
  // Seeds a second, offline device on the same account without os or app_version. The listing
  // shows "windows" and "" for those fields.
  service.control("POST", "/__control/devices",
                  {{"email", "ann@example.com"},
                   {"device_id", "other"},
                   {"name", "客厅"},
                   {"lan_ip", "10.0.0.8"},
                   {"last_seen", 1700000000},
                   {"online", false}});
  const auto listed = nlohmann::json::parse(a.reply("devices_list"));
  EXPECT_EQ(listed["self_device_id"], own_id());
  // Own device first, the seeded one second.
  ASSERT_EQ(listed["devices"].size(), 2u);
  EXPECT_EQ(listed["devices"][0]["lan_ip"], "10.1.2.3");
  EXPECT_EQ(listed["devices"][0]["is_self"], true);
  EXPECT_EQ(listed["devices"][1], (nlohmann::json{{"device_id", "other"},
                                                  {"name", "客厅"},
                                                  {"os", "windows"},
                                                  {"app_version", ""},
                                                  {"lan_ip", "10.0.0.8"},
                                                  {"last_seen", 1700000000},
                                                  {"online", false},
                                                  {"is_self", false}}));

  // Unbind replies with the refreshed list, which now holds only this installation.
  const auto after = nlohmann::json::parse(a.reply("devices_unbind", R"({"deviceId":"other"})"));
  ASSERT_EQ(after["devices"].size(), 1u);
  EXPECT_EQ(after["devices"][0]["device_id"], own_id());
  // Unbinding the same id again is refused, since the service no longer has it.
  EXPECT_EQ(failure("devices_unbind", R"({"deviceId":"other"})"),
            "对方设备已不在你的账户下，刷新列表后重试");

  const auto code = nlohmann::json::parse(a.reply("get_my_pair_code"));
  EXPECT_TRUE(std::regex_match(code["code"].get<std::string>(), std::regex("[0-9]{6}")));
  EXPECT_GE(code["seconds_left"].get<int>(), 1);

  // Nothing waits for an answer, or another request than the one the card showed: nothing is
  // sent, and the request held stays for its own card.
  service.clear_log();
  // Clearing first means the check for "/respond" paths sees only the requests made from here on.
  EXPECT_EQ(failure("answer_code_pair_request", R"({"id":"r-1","accept":true})"),
            "没有待答复的验证码连接请求");
  // Holds a request with a different id; answering "r-1" must neither send anything nor clear
  // "r-held".
  a.app->state().code_request.set(
      account::IncomingCodeRequest{.id = "r-held", .from_name = "Pad", .from_email = "p@x.io"});
  EXPECT_EQ(failure("answer_code_pair_request", R"({"id":"r-1","accept":true})"),
            "没有待答复的验证码连接请求");
  EXPECT_EQ(nlohmann::json::parse(a.reply("get_code_pair_request"))["id"], "r-held");
  for (const std::string& seen : paths())
    EXPECT_FALSE(seen.ends_with("/respond")) << seen;
  // Drops the held request so it does not affect sign-out.
  a.app->state().code_request.set(std::nullopt);

  EXPECT_EQ(a.reply("auth_logout"), kSignedOut);
  EXPECT_TRUE(asked("POST /api/auth/logout"));
  // Sign-out removes the stored session and the pair secret file, so the pair code turns null and
  // device commands are refused.
  EXPECT_FALSE(account::load_session(a.node.dir.path()));
  EXPECT_FALSE(std::filesystem::exists(a.node.dir / account::kPairSecretFileName));
  EXPECT_EQ(a.reply("get_my_pair_code"), "{\n  \"code\": null\n}");
  EXPECT_EQ(failure("devices_list"), "还没登录，先登录再管理账户下的电脑");
}

TEST_F(AccountCommands, AGrantFromTheServiceBecomesAMachineAndOneEngineRestart) {
  ASSERT_NO_FATAL_FAILURE(a.run(a.own_settings()));
  // Engine identity is compared by pointer; a new pointer means a restart.
  ASSERT_TRUE(eventually([&] { return a.engine_shared() != nullptr; }));
  const auto first_engine = a.engine_shared();
  EXPECT_EQ(a.reply("auth_register", credentials("ann@example.com", "12345678")), kSignedIn);
  ASSERT_TRUE(eventually([&] { return asked("POST /api/devices/heartbeat"); }));
  // Signing in and the first heartbeat, with no grants yet, leave the engine as it was.
  EXPECT_EQ(a.engine_shared(), first_engine);

  service.control("POST", "/__control/devices",
                  {{"email", "ann@example.com"},
                   {"device_id", "granter"},
                   {"name", "客厅"},
                   {"os", "macos"},
                   {"lan_ip", "10.0.0.8"}});
  // A grant from the seeded device to this one, carrying only a digest.
  service.control("POST", "/__control/grants",
                  {{"device_id", own_id()},
                   {"from_device_id", "granter"},
                   {"token_digest", std::string(64, 'c')}});
  core::Settings live;
  // The machine id is "acct-" followed by the granter's device id; live_machine fills live.
  ASSERT_TRUE(eventually([&] { return a.live_machine("acct-granter", live) != nullptr; }));
  const core::Machine* granted = a.live_machine("acct-granter", live);
  EXPECT_EQ(granted->name, "客厅");
  // The granter's lan_ip with port 24801 appended; the record has no token and is placed on the
  // canvas.
  EXPECT_EQ(granted->addr, "10.0.0.8:24801");
  EXPECT_FALSE(granted->token);
  EXPECT_TRUE(granted->on_canvas);
  // The granted machine was also saved, as the last stored machine.
  EXPECT_EQ(a.stored_settings().machines.back(), *granted);
  ASSERT_TRUE(eventually([&] { return a.engine_shared() != first_engine; }));
  // Later heartbeats bring nothing new: one restart in all.
  service.clear_log();
  // After clearing the log, waits for two more heartbeats, so at least one full heartbeat ran
  // after the grant was applied. Two starts in all means the initial one plus a single restart.
  ASSERT_TRUE(eventually([&] {
    const auto seen = paths();
    return std::count(seen.begin(), seen.end(), "POST /api/devices/heartbeat") >= 2;
  }));
  EXPECT_EQ(engine_starts(), 2u);
}

TEST_F(AccountCommands, TheCodePairPollLogsAFailureOnceAndItsRecoveryOnce) {
  // The first four incoming-request polls fail with 503, then the poll succeeds.
  service.force({{"method", "GET"},
                 {"path", "/api/pair/requests/incoming"},
                 {"times", 4},
                 {"status", 503},
                 {"message", "maintenance"}});
  ASSERT_NO_FATAL_FAILURE(a.run(a.own_settings()));
  EXPECT_EQ(a.reply("auth_register", credentials("ann@example.com", "12345678")), kSignedIn);
  const auto log = [&] {
    return core::read_text_file(core::engine_log_path(a.node.dir.path())).value_or("");
  };
  ASSERT_TRUE(
      eventually([&] { return log().find("code pair poll: recovered") != std::string::npos; }));
  const std::string text = log();
  const std::string failed = "code pair poll: 操作没成功（错误 503），请稍后再试";
  const std::size_t first = text.find(failed);
  ASSERT_NE(first, std::string::npos);
  // Searching past the first hit finds nothing, so the failure was logged once across four
  // failures.
  EXPECT_EQ(text.find(failed, first + 1), std::string::npos);
  // find equal to rfind means a single occurrence; the wait above proved there is one.
  EXPECT_EQ(text.find("code pair poll: recovered"), text.rfind("code pair poll: recovered"));
}

TEST(ProgramEnd, StopsTheCodePairPollWithoutWaitingOutItsSleep) {
  qx::testing::FakeAccountService service;
  test::ScopedEnv auth_api{"QUORVEX_AUTH_API", service.base_url()};
  auto a = std::make_unique<ProgramNode>("a", "Alpha", "127.0.0.44", 0, "10.1.2.3");
  // Set before run so the poll sleeps an hour between requests.
  a->app->services.timings.code_pairing.incoming_poll = std::chrono::hours(1);
  ASSERT_NO_FATAL_FAILURE(a->run(a->own_settings()));
  EXPECT_EQ(a->reply("auth_register", credentials("ann@example.com", "12345678")), kSignedIn);
  ASSERT_TRUE(eventually([&] { return service.log().size() >= 3; }));  // presence is running
  const auto before = std::chrono::steady_clock::now();
  // Destroying the node stops the program; finishing within five seconds shows the hour-long sleep
  // was interrupted.
  a.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qx::integration
