/*
 * Tests code pairing: the texts for pairing refusals, parsing of an incoming request, and
 * start_code_pairing_blocking run with real curl against the fake service. The fixture saves a
 * session, registers the device id with the fake through its control path, and shortens the
 * timings. A test forces the code request and the state polls with answer_with, then calls start,
 * which sends the code and looks at the request state after each pause until an answer, the
 * deadline or the pause callback ends the wait.
 */
#include "account/code_pairing.h"

#include <gtest/gtest.h>

#include "account/device_identity.h"
#include "account/session_store.h"
#include "account_test_support.h"
#include "fakes/fake_account_service.h"

namespace qx::account {
namespace {

using testing::AccountFixture;

// Same body shape as the service's refusals: {"error": {"message": message}}.
core::JsonValue refusal(std::string_view message) {
  return core::json_object({{"error", core::json_object({{"message", message}})}});
}

// Each known message is checked together with the status the service sends with it (400, 410 or
// 404).
TEST(CodePairErrorText, MapsTheServicesMessagesExactly) {
  EXPECT_EQ(code_pair_error_text(400, refusal("code not recognized")),
            "验证码不对或已过期：确认对方设备页上当前显示的 6 位码（每 60 秒刷新），输对后重试。");
  EXPECT_EQ(code_pair_error_text(410, refusal("request expired")),
            "对方没有在 60 秒内答复，请求已过期。重新输入对方当前的验证码再发一次。");
  EXPECT_EQ(code_pair_error_text(404, refusal("device not found")),
            "本机还没登记到账户，正在自动补登记，稍等几秒再试。");
  // Letter case and spaces count; without a message only the status is left.
  EXPECT_EQ(code_pair_error_text(400, refusal("Code not recognized")),
            "操作没成功（错误 400），请稍后再试");
  // Without a body only the status is left, so 502 goes into the generic text.
  EXPECT_EQ(code_pair_error_text(502, core::JsonValue()), "操作没成功（错误 502），请稍后再试");
}

// An id is the only required field. Missing strings stay empty, and a from_os that is not a text
// becomes "windows".
TEST(ParseIncomingCodeRequest, NeedsAnIdAndFillsTheRest) {
  EXPECT_FALSE(parse_incoming_code_request(*core::parse_json(R"({"from_name": "x"})")));
  EXPECT_EQ(parse_incoming_code_request(*core::parse_json(R"({"id": "pr_1", "from_os": 3})")),
            (IncomingCodeRequest{"pr_1", "", "", "", "windows"}));
  EXPECT_EQ(parse_incoming_code_request(*core::parse_json(
                R"({"id": "pr_1", "from_name": "客厅", "from_email": "a@b.c",
                    "from_device_id": "d", "from_os": "macos"})")),
            (IncomingCodeRequest{"pr_1", "客厅", "a@b.c", "d", "macos"}));
}

class CodePairingWithService : public ::testing::Test {
 protected:
  // The saved session gives start a token, and registering the device id lets the fake accept
  // polls that carry it.
  CodePairingWithService() {
    const auto tokens = service.session("ann@example.com");
    EXPECT_TRUE(save_session(fx.context->config_dir,
                             {"ann@example.com", tokens["access_token"], tokens["refresh_token"]}));
    service.control("POST", "/__control/devices",
                    {{"email", "ann@example.com"}, {"device_id", load_device_id(*fx.context)}});
    // Short bounds keep a wait that never gets an answer to about 200 ms.
    timings.answer_deadline = std::chrono::milliseconds(200);
    timings.state_poll = std::chrono::milliseconds(20);
  }

  // The pause callback ignores the duration it is given, so no test sleeps. Call n returns true
  // while n is below pause_limit, so with pause_limit 3 the third pause ends the wait.
  std::expected<CodePairTarget, std::string> start(std::string_view code) {
    return start_code_pairing_blocking(
        *fx.context, service.base_url(), code, timings,
        [this](std::chrono::milliseconds) { return ++pauses < pause_limit; });
  }
  // Makes the code request succeed and the state look give `state` from then on.
  void answer_with(const nlohmann::json& state) {
    // The request id contains a space, so the state poll below must use its percent-encoded form
    // pr%201.
    service.force({{"method", "POST"},
                   {"path", "/api/pair/code-request"},
                   {"status", 200},
                   {"json", {{"request_id", "pr 1"}}}});
    // times 0 keeps this answer for every later poll, which the polling loop needs.
    service.force({{"method", "GET"},
                   {"path", "/api/pair/requests/pr%201"},
                   {"times", 0},
                   {"status", 200},
                   {"json", state}});
  }

  // A real process runner, so requests go through curl to the fake service's port.
  platform::PosixProcessRunner runner;
  AccountFixture fx{runner};
  qx::testing::FakeAccountService service;
  CodePairTimings timings;
  // The pauses do not sleep; the one numbered `pause_limit` gives up.
  int pauses = 0;
  int pause_limit = 1000;
};

TEST_F(CodePairingWithService, SendsTheTrimmedCodeAndReportsTheServicesVerdict) {
  // No rule is forced, so the code request is refused with the unrecognised-code message.
  const auto wrong = start(" 123456 ");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), code_pair_error_text(400, refusal("code not recognized")));
  // The first logged request is the code request; its body shows the spaces around the code
  // trimmed before sending.
  EXPECT_EQ(service.log()[0]["body"]["code"], "123456");

  struct Case {
    const char* status;
    std::string_view failure;
  };
  // Request states are matched with exact case, so "Accepted" is not taken as acceptance and gives
  // the unknown-state text.
  const Case cases[] = {{"rejected", kCodeRequestRejectedText},
                        {"expired", kCodeRequestExpiredText},
                        {"Accepted", kUnknownRequestStateText}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case starts from a reset service with only its own forced answers.
    service.reset();
    answer_with({{"status", c.status}});
    const auto verdict = start("123456");
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), c.failure);
  }
}

TEST_F(CodePairingWithService, APendingRequestGivesUpAtTheDeadlineAndAnAcceptanceNamesThePeer) {
  // While the answer is pending it looks again after each pause, each look with the own device
  // id; here the deadline is far off, so the pause decides when to give up.
  answer_with({{"status", "pending"}});
  timings.answer_deadline = std::chrono::minutes(10);
  pause_limit = 3;
  const auto given_up = start("123456");
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error(), kCodeRequestExpiredText);
  int looks = 0;
  for (const auto& request : service.log()) {
    if (request["method"] != "GET") continue;
    ++looks;
    // Every state poll carries this machine's device id as the device_id query value.
    EXPECT_EQ(request["query"]["device_id"], load_device_id(*fx.context));
  }
  EXPECT_EQ(looks, 3);

  // With pauses that never give up, the deadline ends the wait: not before it, and however many
  // looks fit into it.
  service.reset();
  answer_with({{"status", "pending"}});
  timings.answer_deadline = std::chrono::milliseconds(100);
  pauses = 0;
  pause_limit = 1000;
  const auto asked = std::chrono::steady_clock::now();
  const auto expired = start("123456");
  // The wait lasts at least the full deadline even though the pauses return at once.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, timings.answer_deadline);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), kCodeRequestExpiredText);
  // Pauses stayed below 1000, which proves the deadline ended the wait and not the callback.
  EXPECT_LT(pauses, pause_limit) << "the pause gave up, not the deadline";

  service.reset();
  answer_with({{"status", "accepted"},
               {"token", "tok"},
               {"target", {{"device_id", "d-2"}, {"name", "客厅"}, {"lan_ip", "10.0.0.7"}}}});
  // An accepted state yields the token and the target's device id, name and LAN address. The field
  // between name and LAN address stays empty because the target gives nothing for it.
  EXPECT_EQ(start("123456"), (CodePairTarget{"tok", "d-2", "客厅", "", "10.0.0.7"}));
}

}  // namespace
}  // namespace qx::account
