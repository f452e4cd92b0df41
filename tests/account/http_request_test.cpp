/*
 * Tests http_request, which runs curl to call the account service, and the rules for the service
 * base. Early tests use a scripted runner that records each run and returns canned output: they
 * check curl's arguments, the temporary config file that carries the token, and how output, exit
 * code and end map to a reply or to one of two failure texts. A later fixture runs the real curl
 * against the fake service. Tests that start curl also check that the temporary folder is empty
 * afterwards, so no token file outlives a call.
 */
#include "account/http_request.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "account/api_errors.h"
#include "account_test_support.h"
#include "fakes/fake_account_service.h"

namespace qx::account {
namespace {

using platform::ProcessEnd;
using platform::ProcessError;
using platform::ProcessErrorKind;
using platform::ProcessRequest;
using platform::ProcessResult;
using platform::fake::ScriptedProcessRunner;
using testing::AccountFixture;
using testing::entries_of;

// A std::string copy so it can sit in the case tables and compare with reply.error().
const std::string kNetwork(kNetworkErrorText);

// curl is run with -w "\n%{http_code}", so the status follows the body after a line feed. A canned
// output is written as body, line feed, status.
ProcessResult printed(std::string out, int exit_code = 0) {
  ProcessResult result;
  result.out = std::move(out);
  result.exit_code = exit_code;
  return result;
}

// With no token and no body there is no -K, no header and no input. The base's trailing slashes
// are dropped before the path is joined.
TEST(HttpRequest, CurlArgumentsWithoutTokenOrBody) {
  ScriptedProcessRunner runner;
  runner.answer(printed("{}\n200"));
  AccountFixture fx(runner);
  auto reply = http_request(*fx.context, "https://account.example//", "/api/devices", "GET",
                            std::nullopt, std::nullopt);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const auto runs = runner.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "curl");
  // A 15-second --max-time bounds every request.
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"-sS", "--max-time", "15", "-X", "GET", "-w",
                                      "\n%{http_code}", "https://account.example/api/devices"}));
  EXPECT_FALSE(runs[0].input.has_value());
}

TEST(HttpRequest, TokenGoesInAShortLivedOwnerOnlyConfigFile) {
  ScriptedProcessRunner runner;
  AccountFixture fx(runner);
  std::string config_seen;
  mode_t mode_seen = 0;
  // The script reads the -K file and its mode while the "process" runs, because the file is
  // deleted once curl returns.
  runner.set_script(
      [&](const ProcessRequest& request) -> std::expected<ProcessResult, ProcessError> {
        const auto k = std::find(request.args.begin(), request.args.end(), "-K");
        // A run without -K answers 500, so a missing config file fails the test.
        if (k == request.args.end()) return printed("\n500");
        std::ifstream in(*(k + 1));
        config_seen.assign(std::istreambuf_iterator<char>(in), {});
        struct stat info {};
        ::stat((k + 1)->c_str(), &info);
        mode_seen = info.st_mode & 0777;
        return printed("{\"ok\": true}\n200");
      });
  const auto body = core::json_object({{"device_id", "d1"}, {"lan_ip", ""}});
  auto reply = http_request(*fx.context, "https://account.example", "/api/devices/register", "POST",
                            "tok.en-1", body);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  // The token goes into a curl config line as a quoted header, so it never shows in the process
  // arguments.
  EXPECT_EQ(config_seen, "header = \"Authorization: Bearer tok.en-1\"\n");
  EXPECT_EQ(mode_seen, 0600u);

  const auto run = runner.runs().at(0);
  // Seven fixed arguments, -K and its path at 7 and 8, then the JSON header, --data-binary @- and
  // the URL: 14 in all.
  ASSERT_EQ(run.args.size(), 14u);
  EXPECT_EQ(run.args[7], "-K");
  EXPECT_EQ(std::filesystem::path(run.args[8]).parent_path(), fx.temp_dir());
  // The config file lives in the context's temp folder under a fixed name prefix.
  EXPECT_TRUE(run.args[8].starts_with((fx.temp_dir() / "quorvex-curl-").string()));
  EXPECT_EQ(std::vector<std::string>(run.args.begin() + 9, run.args.end()),
            (std::vector<std::string>{"-H", "Content-Type: application/json", "--data-binary", "@-",
                                      "https://account.example/api/devices/register"}));
  // The body reaches curl on standard input as pretty JSON, read through @-.
  EXPECT_EQ(run.input, core::to_pretty_json(body));
  EXPECT_TRUE(entries_of(fx.temp_dir()).empty());
}

TEST(HttpRequest, MapsCurlOutcomes) {
  struct Case {
    const char* name;
    std::expected<ProcessResult, ProcessError> run;
    // The existing note means status 0 stands for an expected failure.
    std::uint16_t status;  // 0: the request fails with `text`
    bool json_body;
    std::string text;
  };
  ProcessResult timed_out = printed("{}\n200");
  timed_out.end = ProcessEnd::TimedOut;
  // The status is read from the last line, with blanks and a carriage return trimmed. 000, a value
  // above 65535, a non-number, or no line feed at all give the network text. A non-zero exit or a
  // timed-out run fails whatever was printed, and a missing curl fails the same way. A body that
  // is not JSON keeps the status with a null body, while one that is not UTF-8 gives the
  // unreadable-reply text.
  const Case cases[] = {
      {"JSON body and status", printed("{\"a\": 1}\n404"), 404, true, ""},
      {"HTML instead of JSON", printed("<html><body>Not Found</body></html>\n404"), 404, false, ""},
      {"empty body", printed("\n204"), 204, false, ""},
      {"status with blanks around it", printed("{}\n 200 \r"), 200, true, ""},
      {"status 000: no HTTP answer", printed("\n000"), 0, false, kNetwork},
      {"status beyond 65535", printed("{}\n65536"), 0, false, kNetwork},
      {"status that is no number", printed("{}\n2x0"), 0, false, kNetwork},
      {"no line feed at all", printed("200"), 0, false, kNetwork},
      {"non-zero exit whatever was printed", printed("{}\n200", 28), 0, false, kNetwork},
      {"curl ended at the time bound", timed_out, 0, false, kNetwork},
      {"body that is not UTF-8", printed("{\"a\": \"\xff\xfe\"}\n200"), 0, false,
       std::string(kUnreadableReplyText)},
      {"curl missing", std::unexpected(ProcessError{ProcessErrorKind::NotFound, "gone"}), 0, false,
       kNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProcessRunner runner;
    runner.answer(c.run);
    AccountFixture fx(runner);
    auto reply =
        http_request(*fx.context, "https://a.example", "/api/devices", "GET", "t", std::nullopt);
    if (c.status == 0) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), c.text);
    } else {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(reply->status, c.status);
      // Only a JSON body is kept; any other body, including an empty one, is null.
      EXPECT_EQ(reply->body.is_object(), c.json_body);
      if (!c.json_body) {
        EXPECT_TRUE(reply->body.is_null());
      }
    }
    // Failed runs clean up the config file too.
    EXPECT_TRUE(entries_of(fx.temp_dir()).empty());
  }
}

// Each token could end the quoted value or start a new config line, for example the second header
// line in the third one. They are refused before any file is written or curl is started.
TEST(HttpRequest, RefusesTokensThatWouldRewriteTheConfigFile) {
  const std::string tokens[] = {
      "a\"b", "a\\b", "a\nheader = \"X: y\"", "a\rb", std::string("a\0b", 3), "a\x01", "a\x7f"};
  for (const auto& token : tokens) {
    SCOPED_TRACE(token);
    ScriptedProcessRunner runner;
    AccountFixture fx(runner);
    auto reply =
        http_request(*fx.context, "https://a.example", "/api/devices", "GET", token, std::nullopt);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), kNetwork);
    EXPECT_TRUE(runner.runs().empty());
    EXPECT_TRUE(entries_of(fx.temp_dir()).empty());
  }
}

// The temp folder does not exist, so the config file cannot be written; the call fails with the
// network text and curl is never run.
TEST(HttpRequest, ConfigFileThatCannotBeWrittenStartsNoProcess) {
  ScriptedProcessRunner runner;
  AccountFixture fx(runner);
  fx.context->temp_dir = fx.temp_dir() / "missing";
  auto reply = http_request(*fx.context, "https://a.example", "/x", "GET", "t", std::nullopt);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), kNetwork);
  EXPECT_TRUE(runner.runs().empty());
}

// https may name any host and the scheme's case does not matter. Plain http is accepted only for
// loopback: any 127.x address, localhost or [::1]. Look-alike hosts, a loopback address before an
// @, an empty host, other schemes, option-like text and an empty base are refused.
TEST(HttpRequest, PlainHttpOnlyToThisMachine) {
  struct Case {
    const char* base;
    bool allowed;
  };
  const Case cases[] = {
      {"https://account.example", true},
      {"HTTPS://account.example:8443", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.9.0.1", true},
      {"http://localhost:9000/", true},
      {"http://[::1]:9000", true},
      {"http://account.example", false},
      {"http://192.168.1.7:8080", false},
      {"http://127.0.0.1.example.com", false},
      {"http://127.0.0.1@account.example", false},
      {"https://", false},
      {"ftp://127.0.0.1", false},
      {"file:///etc/passwd", false},
      {"-K/etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // The check and http_request agree: a refused base starts no process and returns no reply.
    EXPECT_EQ(is_allowed_service_base(c.base), c.allowed);
    ScriptedProcessRunner runner;
    runner.answer(printed("{}\n200"));
    AccountFixture fx(runner);
    auto reply =
        http_request(*fx.context, c.base, "/api/devices", "GET", std::nullopt, std::nullopt);
    EXPECT_EQ(reply.has_value(), c.allowed);
    EXPECT_EQ(runner.runs().size(), c.allowed ? 1u : 0u);
  }
}

// The variable counts only when, after trimming blanks (including no-break and ideographic
// spaces), it is non-empty UTF-8. Trailing slashes are then dropped; otherwise the built-in base
// is used.
TEST(AuthApiBase, TakesTheVariableWhenItSaysSomething) {
  struct Case {
    const char* name;
    std::optional<std::string_view> variable;
    std::string base;
  };
  const std::string built_in(kBuiltInAuthApi);
  const Case cases[] = {
      {"unset", std::nullopt, built_in},
      {"empty", "", built_in},
      {"blanks only", " \t\u3000 ", built_in},
      {"not UTF-8", "http://127.0.0.1:\xff", built_in},
      {"trimmed and slashes dropped", "\u00a0 http://127.0.0.1:8080// \n", "http://127.0.0.1:8080"},
      {"as given", "https://other.example", "https://other.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(auth_api_base_from(c.variable), c.base);
  }
  ::setenv("QUORVEX_AUTH_API", " https://env.example/ ", 1);
  EXPECT_EQ(auth_api_base(), "https://env.example");
  ::unsetenv("QUORVEX_AUTH_API");
  EXPECT_EQ(auth_api_base(), built_in);
  // The built-in base itself passes the allowed-base check.
  EXPECT_TRUE(is_allowed_service_base(kBuiltInAuthApi));
}

// Against the real curl program and the fake service.
class HttpRequestWithCurl : public ::testing::Test {
 protected:
  platform::PosixProcessRunner runner;
  AccountFixture fx{runner};
  qx::testing::FakeAccountService service;

  ApiResult call(std::string_view path, std::string_view method,
                 std::optional<std::string_view> token = std::nullopt,
                 const std::optional<core::JsonValue>& body = std::nullopt) {
    // The trailing slash added to the base checks that joining base and path handles it.
    return http_request(*fx.context, service.base_url() + "/", path, method, token, body);
  }
};

TEST_F(HttpRequestWithCurl, SendsBodyAndBearerToken) {
  const auto tokens = service.session("ann@example.com");
  const std::string access = tokens["access_token"];
  const auto body = core::json_object({{"device_id", "dev-1"},
                                       {"name", "书房的电脑"},
                                       {"os", "windows"},
                                       {"app_version", "0.2.15"},
                                       {"lan_ip", "192.168.1.7"}});
  auto reply = call("/api/devices/register", "POST", access, body);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  // Registering a device with a valid token returns a pair secret in the body.
  EXPECT_TRUE(core::json_get_string(reply->body, "pair_secret").has_value());

  const auto log = service.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/api/devices/register");
  EXPECT_EQ(log[0]["authorization"], "Bearer " + access);
  EXPECT_EQ(log[0]["content_type"], "application/json");
  // The logged body is compared as parsed JSON with the sent text, which allows for member order.
  EXPECT_EQ(log[0]["body"], nlohmann::json::parse(core::to_pretty_json(body)));
  EXPECT_TRUE(entries_of(fx.temp_dir()).empty());

  // Without a token nothing is authorised.
  auto refused = call("/api/devices", "GET");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  EXPECT_TRUE(service.log()[1]["authorization"].is_null());
}

TEST_F(HttpRequestWithCurl, SignInBodiesAndTheirRefusals) {
  const auto body = [](std::string_view app, std::string_view email, std::string_view password) {
    return core::json_object({{"app", app}, {"email", email}, {"password", password}});
  };
  auto registered = call("/api/auth/register", "POST", std::nullopt,
                         body("quorvex", "ann@example.com", "密码密码密码密码"));
  ASSERT_TRUE(registered.has_value()) << registered.error();
  EXPECT_EQ(registered->status, 200);
  EXPECT_EQ(core::json_get_string(*core::json_get(registered->body, "user"), "email"),
            "ann@example.com");

  auto signed_in = call("/api/auth/login", "POST", std::nullopt,
                        body("quorvex", "ann@example.com", "密码密码密码密码"));
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error();
  EXPECT_EQ(signed_in->status, 200);
  const auto access = core::json_get_string(signed_in->body, "access_token");
  ASSERT_TRUE(access.has_value());
  EXPECT_FALSE(core::json_get_string(signed_in->body, "refresh_token").value_or("").empty());

  const auto log = service.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1]["path"], "/api/auth/login");
  // Sign-in calls carry no token; the credentials travel only in the body.
  EXPECT_TRUE(log[1]["authorization"].is_null());
  EXPECT_EQ(log[1]["body"], (nlohmann::json{{"app", "quorvex"},
                                            {"email", "ann@example.com"},
                                            {"password", "密码密码密码密码"}}));

  struct Refusal {
    const char* name;
    std::string_view path;
    core::JsonValue body;
    std::string text;
  };
  const Refusal refusals[] = {
      {"wrong password", "/api/auth/login", body("quorvex", "ann@example.com", "wrong-one"),
       "邮箱或密码不正确"},
      {"app not enabled", "/api/auth/login", body("other", "ann@example.com", "x"),
       "登录服务还没有开通 Quorvex，请稍后再试"},
      {"taken", "/api/auth/register", body("quorvex", "ann@example.com", "12345678"),
       "这个邮箱已经注册过了，直接登录就行"},
      {"short password", "/api/auth/register", body("quorvex", "bob@example.com", "1234567"),
       "密码至少要 8 位"},
      {"spent refresh token", "/api/auth/refresh",
       core::json_object({{"refresh_token", "unknown"}}), "登录已过期，请重新登录"},
  };
  // Service refusals come back as replies with a non-200 status, and their text is taken from
  // account_api_error_text.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto reply = call(r.path, "POST", std::nullopt, r.body);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_NE(reply->status, 200);
    EXPECT_EQ(account_api_error_text(reply->status, reply->body), r.text);
  }
}

TEST_F(HttpRequestWithCurl, EveryFailureReachesTheCallerAsOneText) {
  struct Case {
    const char* name;
    nlohmann::json rule;  // forced on the next request
    std::string text;
  };
  const Case cases[] = {
      {"answer closed without HTTP", {{"drop", true}}, kNetwork},
      {"body that is not UTF-8",
       {{"status", 200}, {"raw_hex", "7b22223a22ff227d"}},
       std::string(kUnreadableReplyText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = c.rule;
    rule["path"] = "/api/devices";
    service.force(rule);
    auto reply = call("/api/devices", "GET", "some-token");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.text);
    EXPECT_TRUE(entries_of(fx.temp_dir()).empty());
  }

  // An HTML error page stays a reply with its status and a null body.
  service.force({{"path", "/api/devices"}, {"status", 404}, {"raw", "<html>Not Found</html>"}});
  auto html = call("/api/devices", "GET", "some-token");
  ASSERT_TRUE(html.has_value()) << html.error();
  EXPECT_EQ(html->status, 404);
  EXPECT_TRUE(html->body.is_null());

  // Pointing curl_program at a file that does not exist makes the run fail, which is reported as
  // the network text.
  fx.context->curl_program = (fx.root.path() / "no-curl-here").string();
  auto missing = call("/api/devices", "GET", "some-token");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), kNetwork);
  EXPECT_TRUE(entries_of(fx.temp_dir()).empty());
}

TEST_F(HttpRequestWithCurl, RefusedConnectionIsANetworkFailure) {
  // A port that was free a moment ago and has nobody listening.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  const auto base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto reply = http_request(*fx.context, base, "/api/devices", "GET", "t", std::nullopt);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), kNetwork);
  EXPECT_TRUE(entries_of(fx.temp_dir()).empty());
}

}  // namespace
}  // namespace qx::account
