/*
 * Checks the sign-in helpers: credential validation, the request body, parsing of the service's
 * reply into a stored session, and account status and sign-out against the fake service. The
 * fixture's sign_in sets the program's clock to the moment the service issued the token, so the
 * token's lifetime in seconds is exactly what remains.
 */
#include "account/sign_in.h"

#include <gtest/gtest.h>

#include "account/api_errors.h"
#include "account/pair_secret.h"
#include "account/session_store.h"
#include "account_test_support.h"
#include "core/private_file.h"
#include "fakes/fake_account_service.h"

namespace qx::account {
namespace {

using testing::AccountFixture;

// Validation looks at the email before the password; the password length counts characters rather
// than bytes, so eight Chinese characters pass even though they take 24 bytes.
TEST(ValidateCredentials, ChecksTheEmailBeforeThePassword) {
  struct Case {
    std::string_view email;
    std::string_view password;
    std::optional<std::string_view> failure;
  };
  const std::string bad(kBadEmailText);
  const std::string short_password(kShortPasswordText);
  const Case cases[] = {
      {"Ann@Example.com", "12345678", std::nullopt},
      {"a@b@example.com", "12345678", std::nullopt},          // a second '@' inside a dotted domain
      {"ann@example.com", "八个汉字的密码啊", std::nullopt},  // eight characters, not bytes
      {" ann@example.com", "12345678", bad},
      {"ann@exam ple.com", "12345678", bad},
      {"ann@example", "12345678", bad},
      {"@example.com", "12345678", bad},
      {"ann@.example.com", "12345678", bad},
      {"ann@example.com.", "12345678", bad},
      {"annexample.com", "1234567", bad},  // the email is tested first
      {"ann@example.com", "1234567", short_password},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    const auto checked = validate_credentials(c.email, c.password);
    // A failing row must fail with exactly the expected text, and a passing row must succeed.
    if (c.failure) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.failure);
    } else {
      EXPECT_TRUE(checked);
    }
  }
}

// The body holds app, email and password; the email is trimmed and lower-cased, while the password
// keeps its spaces and case.
TEST(AuthRequestBody, SendsTheEmailTrimmedAndLowerCasedAndThePasswordAsTyped) {
  EXPECT_EQ(core::to_pretty_json(auth_request_body("  Ann@Example.COM ", " Pass Word ")),
            "{\n  \"app\": \"quorvex\",\n  \"email\": \"ann@example.com\",\n  \"password\": \" "
            "Pass Word \"\n}");
}

// parse_auth_reply stores a session only for a reply with two non-empty tokens; the email comes
// from the reply's user.email when present, otherwise it is stored exactly as typed.
TEST(ParseAuthReply, KeepsTheSessionWithTheEmailOfTheReplyOrAsTyped) {
  platform::PosixProcessRunner runner;
  AccountFixture fx{runner};
  const auto& dir = fx.context->config_dir;
  const auto parse = [&](std::string_view json) {
    return parse_auth_reply(dir, "Ann@Example.com", *core::parse_json(json));
  };
  // An empty refresh_token makes the reply incomplete, and nothing is saved.
  const auto incomplete = parse(R"({"access_token": "a", "refresh_token": ""})");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), kIncompleteReplyText);
  EXPECT_FALSE(load_session(dir));

  // Without a user email the email is stored as typed, not lower-cased.
  EXPECT_EQ(parse(R"({"access_token": "a", "refresh_token": "r", "user": {}})"),
            (AccountStatus{true, "Ann@Example.com"}));
  EXPECT_EQ(load_session(dir), (AuthSession{"Ann@Example.com", "a", "r"}));
  EXPECT_EQ(parse(R"({"access_token": "a", "refresh_token": "r", "user": {"email": "x@y.z"}})"),
            (AccountStatus{true, "x@y.z"}));
  // auth_status_json writes logged_in and email, with a JSON null email for a default, signed-out
  // status.
  EXPECT_EQ(auth_status_json({true, "x@y.z"}),
            "{\n  \"logged_in\": true,\n  \"email\": \"x@y.z\"\n}");
  EXPECT_EQ(auth_status_json({}), "{\n  \"logged_in\": false,\n  \"email\": null\n}");
}

// Runs load_account_status and sign-out against the fake account service with real curl.
class AccountStatusWithService : public ::testing::Test {
 protected:
  platform::PosixProcessRunner runner;
  AccountFixture fx{runner};
  qx::testing::FakeAccountService service;

  // Signs in with an access token that lives ttl seconds by the service's clock, and pins the
  // program's clock to the service's moment of issue.
  void sign_in(std::int64_t ttl) {
    const auto tokens = service.session("ann@example.com", ttl);
    const AuthSession session{"ann@example.com", tokens["access_token"], tokens["refresh_token"]};
    ASSERT_TRUE(save_session(fx.context->config_dir, session));
    // The issue time is the token's expiry minus its lifetime; with ttl 60 the program sees
    // exactly 60 seconds left.
    const std::int64_t issued = *token_expiry(session.access_token) - ttl;
    fx.context->clock = [issued] { return issued; };
  }
  std::size_t refreshes() {
    std::size_t n = 0;
    for (const auto& request : service.log())
      n += request["path"] == "/api/auth/refresh";
    return n;
  }
};

// A 61-second token is used as it is, and a 60-second one is refreshed, matching the one-minute
// margin of ensure_access_token.
TEST_F(AccountStatusWithService, RefreshesATokenWithAMinuteOrLessLeft) {
  sign_in(61);
  EXPECT_EQ(load_account_status(*fx.context, service.base_url()),
            (AccountStatus{true, "ann@example.com"}));
  EXPECT_EQ(refreshes(), 0u);
  sign_in(60);
  EXPECT_EQ(load_account_status(*fx.context, service.base_url()),
            (AccountStatus{true, "ann@example.com"}));
  EXPECT_EQ(refreshes(), 1u);
}

// Port 9 on loopback cannot be reached, and the user still counts as signed in; a 401 on the
// refresh clears the session, and the status reverts to its default.
TEST_F(AccountStatusWithService, AnUnreachableServiceKeepsTheSessionARefusalEndsIt) {
  sign_in(10);
  EXPECT_EQ(load_account_status(*fx.context, "http://127.0.0.1:9"),
            (AccountStatus{true, "ann@example.com"}));
  service.force({{"method", "POST"},
                 {"path", "/api/auth/refresh"},
                 {"status", 401},
                 {"message", "refresh token is invalid or expired"}});
  EXPECT_EQ(load_account_status(*fx.context, service.base_url()), AccountStatus{});
  EXPECT_FALSE(load_session(fx.context->config_dir));
}

// Sign-out without a session sends no request, yet it still deletes the saved pair secret and
// returns the signed-out status JSON.
TEST_F(AccountStatusWithService, SignOutWithoutASessionSendsNothing) {
  ASSERT_TRUE(save_pair_secret(fx.context->config_dir, "ann@example.com", "abcd"));
  EXPECT_EQ(auth_logout_blocking(*fx.context, service.base_url()),
            "{\n  \"logged_in\": false,\n  \"email\": null\n}");
  EXPECT_TRUE(service.log().empty());
  EXPECT_FALSE(std::filesystem::exists(fx.context->config_dir / kPairSecretFileName));
}

}  // namespace
}  // namespace qx::account
