/*
 * Checks the session store: reading exp from the middle part of a token, loading and saving
 * auth.json, and the refresh decisions of ensure_access_token. Helpers build tokens from a
 * base64url payload placed between fixed header and signature parts. The SessionWithService
 * fixture runs real curl against the fake account service and replaces the context's clock with a
 * member the tests set, so expiry margins can be stepped one second at a time. The last test uses
 * a scripted process runner instead, whose script runs in place of the request and can rewrite the
 * session file while a refresh is out.
 */
#include "account/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <thread>

#include "account/api_errors.h"
#include "account/http_request.h"
#include "account_test_support.h"
#include "core/private_file.h"
#include "fakes/fake_account_service.h"

namespace qx::account {
namespace {

using platform::ProcessError;
using platform::ProcessRequest;
using platform::ProcessResult;
using platform::fake::ScriptedProcessRunner;
using testing::AccountFixture;
using testing::entries_of;

// Encodes with the URL-safe alphabet, so digits 62 and 63 are '-' and '_' rather than '+' and '/'.
// Padding is added only when pad is set and only for a leftover of one or two bytes.
std::string base64url(std::string_view bytes, bool pad = false) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes forms a 24-bit value, read out as four 6-bit digits from bit 18
  // down to bit 0; six input bytes give eight digits.
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6)
      out += kDigits[(v >> s) & 63];
  }
  // A leftover of one byte yields two digits and a leftover of two bytes yields three, so a
  // 10-byte input gives 12 + 2 = 14 digits, or 16 with "==" when padding.
  const std::size_t left = bytes.size() - i;
  if (left == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63]};
    if (pad) out += "==";
  } else if (left == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kDigits[(v >> 18) & 63], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63]};
    if (pad) out += "=";
  }
  return out;
}

// The header and signature parts are fixed text; only the payload varies, and it is encoded
// without padding.
std::string token_with_payload(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + base64url(payload) + ".c2ln";
}

// The payload carries a sub and an integer exp, so the token's expiry is exactly the exp passed
// in.
std::string token_expiring_at(std::int64_t exp) {
  return token_with_payload(R"({"sub":"a@b.co","exp":)" + std::to_string(exp) + "}");
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The expected results show that a third part is optional, that a fractional exp is truncated
// toward zero, that an exp beyond the int64 range is held at its maximum, and that the first of
// two exp members counts. Anything not decodable as URL-safe base64, not UTF-8, not a JSON object,
// or whose exp is missing or a string yields no expiry.
TEST(TokenExpiry, ReadsExpFromTheMiddlePart) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::int64_t> expiry;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"three parts", token_expiring_at(1700000000), 1700000000},
      {"two parts", "h." + base64url(R"({"exp":42})"), 42},
      {"padded, with text after the padding",
       "h." + base64url(R"({"exp":7})", true) + "=garbage.sig", 7},
      {"fraction truncated", token_with_payload(R"({"exp":99.9})"), 99},
      {"negative truncated toward zero", token_with_payload(R"({"exp":-5.7})"), -5},
      {"held at the limit", token_with_payload(R"({"exp":1e30})"), max},
      {"first exp wins", token_with_payload(R"({"exp":1,"exp":2})"), 1},
      {"no dot", base64url(R"({"exp":42})"), std::nullopt},
      {"standard alphabet", "h.+/" + base64url(R"({"exp":42})") + ".s", std::nullopt},
      {"lone trailing character", "h." + base64url(R"({"exp":42})") + "A.s", std::nullopt},
      {"payload not UTF-8", token_with_payload("{\"exp\":1,\"x\":\"\xff\"}"), std::nullopt},
      {"payload not JSON", token_with_payload("exp=5"), std::nullopt},
      {"exp a text", token_with_payload(R"({"exp":"5"})"), std::nullopt},
      {"no exp", token_with_payload(R"({"sub":"x"})"), std::nullopt},
      {"payload an array", token_with_payload("[1]"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(token_expiry(c.token), c.expiry);
  }
}

// load_session yields a session only when auth.json parses as UTF-8 JSON with string email,
// access_token and refresh_token members and a non-empty email; member order does not matter.
TEST(SessionFile, CountsOnlyCompleteSessions) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool complete;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"not JSON", "{", false},
      {"empty email", R"({"email":"","access_token":"a","refresh_token":"r"})", false},
      {"missing refresh token", R"({"email":"e","access_token":"a"})", false},
      {"token a number", R"({"email":"e","access_token":1,"refresh_token":"r"})", false},
      {"not UTF-8", "{\"email\":\"\xff\",\"access_token\":\"a\",\"refresh_token\":\"r\"}", false},
      {"complete, members in any order", R"({"refresh_token":"r","email":"e","access_token":"a"})",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // A fresh TempDir for each case keeps a file written by one row from leaking into the next;
    // the "no file" row writes nothing.
    if (c.content) write_file(dir.path() / "auth.json", *c.content);
    const auto session = load_session(dir.path());
    EXPECT_EQ(session.has_value(), c.complete);
    if (c.complete) {
      EXPECT_EQ(*session, (AuthSession{"e", "a", "r"}));
    }
  }
}

// The config folder starts two levels below the temp dir, so save_session has to create the
// missing parents itself.
TEST(SessionFile, SavesOwnerOnlyAndDeletes) {
  testing::TempDir dir;
  const auto config = dir.path() / "nested" / "Quorvex";
  const AuthSession session{"ann@example.com", "acc", "ref"};
  ASSERT_TRUE(save_session(config, session).has_value());
  // The saved text is pretty JSON with two-space indent, members in the order email, access_token,
  // refresh_token, and no trailing newline.
  EXPECT_EQ(read_file(config / "auth.json"),
            "{\n  \"email\": \"ann@example.com\",\n  \"access_token\": \"acc\",\n"
            "  \"refresh_token\": \"ref\"\n}");
  struct stat info {};
  ASSERT_EQ(::stat((config / "auth.json").c_str(), &info), 0);
  // Only the owner may read or write the file: 0600 after masking off the file type bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(load_session(config), session);
  // Only auth.json is left: the temporary file of the write went away with its rename.
  EXPECT_EQ(entries_of(config), std::vector<std::string>{"auth.json"});

  // After deletion load_session finds nothing, and the second delete on the now missing file must
  // not fail or throw.
  delete_session(config);
  EXPECT_FALSE(load_session(config).has_value());
  delete_session(config);  // a missing file is no error
}

// The two failures carry different prefixes: a config folder that cannot be created gets the
// folder prefix, while a folder that exists but whose auth.json is a directory gets the
// session-save prefix.
TEST(SessionFile, SaveFailuresAreUserTexts) {
  testing::TempDir dir;
  write_file(dir.path() / "plain-file", "x");
  // A regular file stands where a parent folder is needed, so creating the config folder fails.
  const auto not_a_folder = save_session(dir.path() / "plain-file" / "Quorvex", {"e", "a", "r"});
  ASSERT_FALSE(not_a_folder.has_value());
  EXPECT_TRUE(not_a_folder.error().starts_with("配置目录创建失败：")) << not_a_folder.error();

  std::filesystem::create_directories(dir.path() / "config" / "auth.json");
  const auto occupied = save_session(dir.path() / "config", {"e", "a", "r"});
  ASSERT_FALSE(occupied.has_value());
  EXPECT_TRUE(occupied.error().starts_with("登录状态保存失败：")) << occupied.error();
}

// The session store against real curl and the fake service, with a clock the test sets.
class SessionWithService : public ::testing::Test {
 protected:
  // Members are declared in this order so the runner exists before the fixture that uses it.
  platform::PosixProcessRunner runner;
  AccountFixture fx{runner};
  qx::testing::FakeAccountService service;
  std::int64_t now = 0;

  void SetUp() override {
    // The program's clock reads the now member on every call, so a test moves time by assigning
    // it.
    fx.context->clock = [this] { return now; };
  }

  // Signs ann in at the service, stores the session and returns it.
  AuthSession sign_in() {
    const auto tokens = service.session("ann@example.com");
    // The fake issues both tokens, so the access token's exp follows the service's own clock.
    AuthSession session{"ann@example.com", tokens["access_token"], tokens["refresh_token"]};
    EXPECT_TRUE(save_session(fx.context->config_dir, session).has_value());
    return session;
  }

  // Counts refresh requests in the service's log; each matching entry adds one, as the bool
  // comparison converts to 1 or 0.
  std::size_t refreshes() const {
    std::size_t count = 0;
    for (const auto& entry : service.log())
      count += entry["path"] == "/api/auth/refresh";
    return count;
  }

  // All token checks go through ensure_access_token with the fixture's context and the fake's URL.
  std::expected<std::string, std::string> ensure() {
    return ensure_access_token(*fx.context, service.base_url());
  }
};

// With 61 seconds left the stored token is returned as it is; at 60 seconds left a refresh is
// made, so the boundary is a minute or less.
TEST_F(SessionWithService, RefreshesOnlyWithAMinuteOrLessLeft) {
  const auto session = sign_in();
  const auto expiry = token_expiry(session.access_token);
  ASSERT_TRUE(expiry.has_value());

  now = *expiry - 61;
  EXPECT_EQ(ensure(), session.access_token);
  EXPECT_EQ(refreshes(), 0u);

  now = *expiry - 60;
  const auto renewed = ensure();
  ASSERT_TRUE(renewed.has_value()) << renewed.error();
  EXPECT_NE(*renewed, session.access_token);
  EXPECT_EQ(refreshes(), 1u);
  // The first log entry is the refresh, which shows the earlier call sent nothing; the refresh
  // carries only the refresh token in its body and no authorization.
  EXPECT_EQ(service.log()[0]["body"], (nlohmann::json{{"refresh_token", session.refresh_token}}));
  EXPECT_TRUE(service.log()[0]["authorization"].is_null());

  const auto stored = load_session(fx.context->config_dir);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->email, "ann@example.com");
  EXPECT_EQ(stored->access_token, *renewed);
  // The refresh rotated the refresh token too, and both new tokens were written back to auth.json.
  EXPECT_NE(stored->refresh_token, session.refresh_token);
  // The context's temp folder must be empty afterwards, so nothing is left over from the request.
  EXPECT_TRUE(entries_of(fx.temp_dir()).empty());
}

// A token without dots has no readable expiry, and ensure_access_token treats it as due for a
// refresh.
TEST_F(SessionWithService, UnreadableTokenIsRefreshed) {
  auto session = sign_in();
  session.access_token = "no-dots-here";
  ASSERT_TRUE(save_session(fx.context->config_dir, session).has_value());
  const auto renewed = ensure();
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(*renewed, "no-dots-here");
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(SessionWithService, RefusedRefreshEndsTheSession) {
  const auto session = sign_in();
  // At the moment of expiry no time is left, so ensure_access_token must refresh, and the forced
  // 401 refuses it.
  now = *token_expiry(session.access_token);
  service.force({{"path", "/api/auth/refresh"}, {"status", 401}, {"message", "whatever"}});
  // A 401 on refresh ends the session: the caller gets the not-signed-in text and auth.json is
  // deleted.
  EXPECT_EQ(ensure(), std::unexpected(std::string(kNotSignedInText)));
  EXPECT_FALSE(std::filesystem::exists(fx.context->config_dir / "auth.json"));

  // The service's own refusal of a spent token ends it the same way.
  service.configure({{"strict_rotation", true}});
  const auto second = sign_in();
  // Refreshing the second session spends its refresh token at the strict service; saving the old
  // copy back leaves auth.json holding the spent token, so the next ensure sends it and is
  // refused.
  ASSERT_TRUE(refresh_session(*fx.context, service.base_url(), second).has_value());
  ASSERT_TRUE(save_session(fx.context->config_dir, second).has_value());  // an old copy comes back
  EXPECT_EQ(ensure(), std::unexpected(std::string(kNotSignedInText)));
  EXPECT_FALSE(load_session(fx.context->config_dir).has_value());
}

// Failures other than a refusal keep the user signed in: an incomplete reply, a 500 and a dropped
// connection each give refresh_session a distinct text, while ensure_access_token falls back to
// the stored, already expired token.
TEST_F(SessionWithService, OtherRefreshFailuresKeepTheOldToken) {
  const auto session = sign_in();
  // 100 seconds past expiry, so every call here attempts a refresh.
  now = *token_expiry(session.access_token) + 100;  // expired
  struct Case {
    const char* name;
    nlohmann::json rule;
    std::string refresh_text;
  };
  const Case cases[] = {
      {"incomplete reply",
       {{"status", 200}, {"json", {{"access_token", "x"}, {"refresh_token", ""}}}},
       std::string(kIncompleteReplyText)},
      {"server error",
       {{"status", 500}, {"message", "boom"}},
       "操作没成功（错误 500），请稍后再试"},
      {"no answer", {{"drop", true}}, std::string(kNetworkErrorText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each rule is copied and given the refresh path, so it reaches only refresh requests.
    auto rule = c.rule;
    rule["path"] = "/api/auth/refresh";
    service.force(rule);
    EXPECT_EQ(refresh_session(*fx.context, service.base_url(), session),
              std::unexpected(c.refresh_text));
    // The rule is forced anew before the second call, so ensure_access_token meets the same
    // failure as refresh_session did.
    service.force(rule);
    EXPECT_EQ(ensure(), session.access_token);
    // The failed refresh must not have rewritten or removed the stored session.
    EXPECT_EQ(load_session(fx.context->config_dir), session);
  }

  // A service that cannot be reached at all: the old token goes out and its answer decides.
  const auto unreachable = ensure_access_token(*fx.context, "http://127.0.0.1:1");
  EXPECT_EQ(unreachable, session.access_token);
}

// Without a session file there is nothing to refresh, so no request reaches the service.
TEST_F(SessionWithService, NotSignedInSendsNothing) {
  EXPECT_EQ(ensure(), std::unexpected(std::string(kNotSignedInText)));
  EXPECT_TRUE(service.log().empty());
}

// Four callers ask for a token at once while the only refresh is slowed down; they must all get
// the same new token from a single refresh request, and the session must survive, because a second
// refresh with the same token would be refused under strict rotation.
TEST_F(SessionWithService, ConcurrentRefreshesUnderStrictRotationKeepTheUserSignedIn) {
  // The service ends a sign-in whose refresh token comes back a second time, so a refresh token
  // spent twice would sign the user out.
  service.configure({{"strict_rotation", true}});
  const auto session = sign_in();
  now = *token_expiry(session.access_token);
  // A slow refresh keeps the first caller inside it while the others arrive.
  service.force({{"path", "/api/auth/refresh"}, {"delay_ms", 300}, {"pass", true}});

  constexpr int kCallers = 4;
  std::vector<std::expected<std::string, std::string>> tokens(kCallers);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] { tokens[i] = ensure(); });
    }
  }
  for (const auto& token : tokens) {
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_EQ(*token, *tokens[0]);
  }
  EXPECT_EQ(refreshes(), 1u);
  ASSERT_TRUE(load_session(fx.context->config_dir).has_value());

  // The token the callers got is one the service accepts.
  now = *token_expiry(*tokens[0]) - 3600;
  const auto reply = http_request(*fx.context, service.base_url(), "/api/devices", "GET",
                                  *tokens[0], std::nullopt);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

// A refused refresh deletes auth.json only if it still holds the session that was refused; a newer
// sign-in saved while the request was out must survive.
TEST(SessionRefresh, RefusalDoesNotEndANewerSignIn) {
  ScriptedProcessRunner runner;
  AccountFixture fx(runner);
  const AuthSession old_session{"ann@example.com", "expired", "old-refresh"};
  const AuthSession new_session{"ann@example.com", token_expiring_at(1'000'000), "new-refresh"};
  ASSERT_TRUE(save_session(fx.context->config_dir, old_session).has_value());
  // While the old refresh token is out, the user signs in again; then the refusal arrives.
  runner.set_script([&](const ProcessRequest&) -> std::expected<ProcessResult, ProcessError> {
    EXPECT_TRUE(save_session(fx.context->config_dir, new_session).has_value());
    ProcessResult result;
    result.out = R"({"error":{"message":"refresh token is invalid or expired"}})"
                 "\n401";
    return result;
  });
  // The stored access token "expired" has no dots, so ensure_access_token refreshes at once, and
  // the 401 makes it report the user as not signed in.
  EXPECT_EQ(ensure_access_token(*fx.context, "https://a.example"),
            std::unexpected(std::string(kNotSignedInText)));
  EXPECT_EQ(load_session(fx.context->config_dir), new_session);

  // With nothing in between, the refused session is removed.
  runner.answer([] {
    ProcessResult result;
    result.out = "{}\n401";
    return result;
  }());
  ASSERT_TRUE(save_session(fx.context->config_dir, old_session).has_value());
  EXPECT_EQ(ensure_access_token(*fx.context, "https://a.example"),
            std::unexpected(std::string(kNotSignedInText)));
  EXPECT_FALSE(load_session(fx.context->config_dir).has_value());
}

}  // namespace
}  // namespace qx::account
