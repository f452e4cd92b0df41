/*
 * Tests `PageBridge`, which takes JSON requests from a page window and answers each through a
 * reply callback. Window actions and emits are checked against the capabilities in `ShellConfig`
 * and carried out through `PageWindowOps`. Commands go to the program handler given to `open()`,
 * and after `close()` they are refused. `Shell` records the ops it is asked to perform and waits
 * for replies, while `scripted_command` plays the program. Further tests cover `may_listen`, the
 * event scripts sent to pages, the injected page API script, and `serve`, which adds the
 * configured script hashes to HTML pages.
 */
#include "platform/page_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace qx::platform {
namespace {

using nlohmann::json;
using qx::test::eventually;

// The page's `script-src` directive is where `serve` must add the configured hashes.
constexpr std::string_view kPage =
    R"(<html><head><meta http-equiv="Content-Security-Policy" content="script-src 'self'">)"
    R"(</head></html>)";

// Only "main" is in a capability: it may minimize and close windows and listen to events, but not
// toggle maximize. "float" is in none, so its built-in requests are refused while its commands
// still run. `save_settings` is listed as ordered.
ShellConfig bridge_config() {
  ShellConfig config;
  config.capabilities = {
      {"main", {"event:default", "window:allow-minimize", "window:allow-close"}}};
  config.script_hashes = {"'sha256-abc='"};
  // Unknown paths yield nullopt, which `serve` passes on as no asset.
  config.assets = [](std::string_view path) -> std::optional<PageAsset> {
    if (path == "/index.html") return PageAsset{std::string(kPage), "text/html; charset=utf-8"};
    if (path == "/assets/app-icon.png")
      return PageAsset{std::string("\x89PNG\r\n", 6), "image/png"};
    return std::nullopt;
  };
  config.ordered_commands = {"save_settings"};
  return config;
}

// What the shell was asked to do, and a reply the test can wait for.
struct Shell {
  std::mutex mu;
  std::vector<std::string> actions;
  // The first op records window actions as "label action". The second records emits as "label <-
  // event payload", and for "ghost" it fails without recording, which gives the not-found error
  // the bridge must relay.
  PageWindowOps ops{
      [this](const std::string& label, const std::string& action) -> ShellResult<void> {
        std::lock_guard lock(mu);
        actions.push_back(label + " " + action);
        return {};
      },
      [this](const std::string& label, std::string_view event,
             const std::string& payload) -> ShellResult<void> {
        if (label == "ghost") return std::unexpected(std::string("window not found: ghost"));
        std::lock_guard lock(mu);
        actions.push_back(label + " <- " + std::string(event) + " " + payload);
        return {};
      }};

  // The reply to one request; answered_at_once tells whether it came before handle() returned.
  json ask(PageBridge& bridge, const std::string& window, std::string_view request,
           bool* answered_at_once = nullptr) {
    // The reply and its mutex are shared with the callback so the callback stays valid if a pool
    // thread answers after `ask` has returned.
    auto reply = std::make_shared<std::optional<std::string>>();
    auto reply_mu = std::make_shared<std::mutex>();
    bridge.handle(window, request, ops, [reply, reply_mu](std::string text) {
      std::lock_guard lock(*reply_mu);
      *reply = std::move(text);
    });
    const auto answered = [&] {
      std::lock_guard lock(*reply_mu);
      return reply->has_value();
    };
    // Sampled before any waiting, so it shows whether `handle` produced the reply on the calling
    // thread.
    if (answered_at_once) *answered_at_once = answered();
    // A missing reply becomes the JSON string "no reply", so the comparison fails instead of the
    // test hanging.
    if (!eventually(answered)) return "no reply";
    std::lock_guard lock(*reply_mu);
    return json::parse(**reply);
  }
};

// The program's side: a few commands with each kind of answer.
bool scripted_command(CommandCall& call) {
  // Each known name resolves with one kind of reply. Returning false for any other name makes the
  // bridge answer "command NAME not found"; "greet" appends the raw args JSON to show it arrives
  // unchanged.
  if (call.name == "greet") {
    call.resolve(CommandReply{std::string("say \"hi\" 你好 ") + call.args_json});
  } else if (call.name == "yes") {
    call.resolve(CommandReply{true});
  } else if (call.name == "no") {
    call.resolve(CommandReply{false});
  } else if (call.name == "nothing") {
    call.resolve(CommandReply{});
  } else if (call.name == "fail") {
    call.resolve(std::unexpected(std::string("无法完成")));
  } else {
    return false;
  }
  return true;
}

struct Exchange {
  std::string_view name;
  std::string window;
  std::string request;
  json reply;
  bool at_once;  // answered on the calling thread (commands may be too, by a quick pool thread)
};

TEST(PageBridge, AnswersEachRequestWithItsReply) {
  // Commands may be answered on a pool thread, so only window and emit requests are required to
  // answer at once. A request without an id gets a reply without one.
  const Exchange cases[] = {
      {"a command's text",
       "main",
       R"({"id":1,"kind":"command","name":"greet","args":{"n":2}})",
       {{"id", 1}, {"ok", true}, {"value", "say \"hi\" 你好 {\"n\":2}"}},
       false},
      {"true",
       "float",
       R"({"id":2,"kind":"command","name":"yes"})",
       {{"id", 2}, {"ok", true}, {"value", true}},
       false},
      {"false",
       "main",
       R"({"id":3,"kind":"command","name":"no","args":{}})",
       {{"id", 3}, {"ok", true}, {"value", false}},
       false},
      {"nothing",
       "main",
       R"({"id":4,"kind":"command","name":"nothing"})",
       {{"id", 4}, {"ok", true}, {"value", nullptr}},
       false},
      {"a failure",
       "main",
       R"({"id":5,"kind":"command","name":"fail"})",
       {{"id", 5}, {"ok", false}, {"error", "无法完成"}},
       false},
      {"an unknown command",
       "main",
       R"({"id":6,"kind":"command","name":"nope"})",
       {{"id", 6}, {"ok", false}, {"error", "command nope not found"}},
       false},
      {"no id: the message handler's reply",
       "main",
       R"({"kind":"command","name":"yes"})",
       {{"ok", true}, {"value", true}},
       false},
      {"a granted window action on its own window",
       "main",
       R"({"id":7,"kind":"window","label":"main","action":"minimize"})",
       {{"id", 7}, {"ok", true}, {"value", nullptr}},
       true},
      {"a window action not granted",
       "main",
       R"({"id":8,"kind":"window","label":"main","action":"toggleMaximize"})",
       {{"id", 8},
        {"ok", false},
        {"error", "window.toggleMaximize not allowed: no capability grants it to window \"main\""}},
       true},
      {"a window without the capability",
       "float",
       R"({"id":9,"kind":"window","label":"float","action":"minimize"})",
       {{"id", 9},
        {"ok", false},
        {"error",
         "window.minimize not allowed: window \"float\" is in no capability; its page can call "
         "the program's own commands but none of the shell's built-in services"}},
       true},
      {"another window than its own",
       "main",
       R"({"id":10,"kind":"window","label":"float","action":"close"})",
       {{"id", 10},
        {"ok", false},
        {"error",
         "window.close not allowed: the page of window \"main\" may act on its own window only, "
         "not on \"float\""}},
       true},
      {"emitTo",
       "main",
       R"({"id":11,"kind":"emit","label":"float","event":"hi","payload":{"a":1}})",
       {{"id", 11}, {"ok", true}, {"value", nullptr}},
       true},
      {"emitTo a window that is not there",
       "main",
       R"({"id":12,"kind":"emit","label":"ghost","event":"hi"})",
       {{"id", 12}, {"ok", false}, {"error", "window not found: ghost"}},
       true},
      {"emitTo from a window without the capability",
       "float",
       R"({"id":13,"kind":"emit","label":"main","event":"hi"})",
       {{"id", 13},
        {"ok", false},
        {"error",
         "event.emitTo not allowed: window \"float\" is in no capability; its page can call the "
         "program's own commands but none of the shell's built-in services"}},
       true},
  };
  // One bridge and one shell serve every case in turn, so recorded actions accumulate across
  // cases.
  PageBridge bridge(bridge_config());
  bridge.open(scripted_command);
  Shell shell;
  for (const Exchange& c : cases) {
    SCOPED_TRACE(c.name);
    bool at_once = false;
    EXPECT_EQ(shell.ask(bridge, c.window, c.request, &at_once), c.reply);
    if (c.at_once) {
      EXPECT_TRUE(at_once);
    }
  }
  // Only the granted minimize on "main" and the emit to "float" reached the shell; refused
  // requests and the failed "ghost" emit left no trace.
  EXPECT_EQ(shell.actions, (std::vector<std::string>{"main minimize", R"(float <- hi {"a":1})"}));
}

TEST(PageBridge, AMalformedRequestGetsAFailureReply) {
  // An id must be an integer that fits, so a string, a fraction or 2^64−1 is refused. When the id
  // is readable it is echoed back even though the rest is malformed, as with an unknown or missing
  // kind, a non-string name or action, or an emit without an event.
  const std::pair<std::string_view, json> cases[] = {
      {"not json", {{"ok", false}, {"error", "malformed request"}}},
      {"[1, 2]", {{"ok", false}, {"error", "malformed request"}}},
      {R"({"id":"7","kind":"command","name":"yes"})",
       {{"ok", false}, {"error", "malformed request"}}},
      {R"({"id":1.5,"kind":"command","name":"yes"})",
       {{"ok", false}, {"error", "malformed request"}}},
      {R"({"id":18446744073709551615,"kind":"command","name":"yes"})",
       {{"ok", false}, {"error", "malformed request"}}},
      {R"({"id":3,"kind":"launch","name":"yes"})",
       {{"id", 3}, {"ok", false}, {"error", "malformed request"}}},
      {R"({"id":4,"name":"yes"})", {{"id", 4}, {"ok", false}, {"error", "malformed request"}}},
      {R"({"id":5,"kind":"command","name":7})",
       {{"id", 5}, {"ok", false}, {"error", "malformed request"}}},
      {R"({"id":6,"kind":"window","label":"main","action":["close"]})",
       {{"id", 6}, {"ok", false}, {"error", "malformed request"}}},
      {R"({"id":7,"kind":"emit","label":"float"})",
       {{"id", 7}, {"ok", false}, {"error", "malformed request"}}},
  };
  PageBridge bridge(bridge_config());
  std::atomic<int> handed{0};
  bridge.open([&](CommandCall& call) {
    ++handed;
    return scripted_command(call);
  });
  Shell shell;
  for (const auto& [request, reply] : cases) {
    SCOPED_TRACE(request);
    bool at_once = false;
    EXPECT_EQ(shell.ask(bridge, "main", request, &at_once), reply);
    EXPECT_TRUE(at_once);
  }
  // Malformed requests are answered synchronously and never reach the program or the shell's ops.
  EXPECT_EQ(handed.load(), 0);
  EXPECT_TRUE(shell.actions.empty());
}

TEST(PageBridge, ACommandAfterCloseFailsWithoutReachingTheProgram) {
  PageBridge bridge(bridge_config());
  std::atomic<int> handed{0};
  bridge.open([&](CommandCall& call) {
    ++handed;
    return scripted_command(call);
  });
  Shell shell;
  // This call is made before `close`, so it must succeed and account for the single hand-over
  // counted at the end.
  EXPECT_EQ(shell.ask(bridge, "main", R"({"id":1,"kind":"command","name":"yes"})")["value"], true);
  bridge.close();
  // `save_settings` goes through the ordered path, yet after `close` it too fails without reaching
  // the handler.
  for (const char* name : {"yes", "save_settings"}) {
    SCOPED_TRACE(name);
    const std::string request = json{{"id", 2}, {"kind", "command"}, {"name", name}}.dump();
    EXPECT_EQ(shell.ask(bridge, "main", request),
              (json{{"id", 2}, {"ok", false}, {"error", "the program is quitting"}}));
  }
  EXPECT_EQ(handed.load(), 1);
}

// Two saves sent at once are applied in the order they came, while other commands still run
// beside them: the first save is held until a command sent after both has been answered.
TEST(PageBridge, SettingsCommandsAreHandedOverInTheOrderTheyCame) {
  PageBridge bridge(bridge_config());
  std::mutex mu;
  std::vector<std::string> applied;
  std::atomic<bool> other_answered{false};
  bridge.open([&](CommandCall& call) {
    if (call.name == "save_settings") {
      if (call.args_json.find("first") != std::string::npos) {
        // The first save's handler blocks until the later "yes" command has been answered. This
        // shows other commands run beside it, and the second save must still wait behind it.
        EXPECT_TRUE(eventually([&] { return other_answered.load(); }));
      }
      std::lock_guard lock(mu);
      applied.push_back(call.args_json);
      call.resolve(CommandReply{});
      return true;
    }
    return scripted_command(call);
  });
  Shell shell;
  std::atomic<int> saved{0};
  for (const char* which : {"first", "second"}) {
    const std::string request = json{
        {"id", 1},
        {"kind", "command"},
        {"name", "save_settings"},
        {"args", {{"s", which}}}}.dump();
    // Both saves share id 1; only the number of their replies is checked.
    bridge.handle("main", request, shell.ops, [&](std::string) { ++saved; });
  }
  EXPECT_EQ(shell.ask(bridge, "main", R"({"id":2,"kind":"command","name":"yes"})")["value"], true);
  other_answered = true;
  ASSERT_TRUE(eventually([&] { return saved.load() == 2; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(applied, (std::vector<std::string>{R"({"s":"first"})", R"({"s":"second"})"}));
}

TEST(PageBridge, EventsGoOnlyToPagesThatMayListen) {
  PageBridge bridge(bridge_config());
  // Only "main" has a capability listing `event:default`. "float" has none, and "other" is no
  // known window.
  EXPECT_TRUE(bridge.may_listen("main"));
  EXPECT_FALSE(bridge.may_listen("float"));
  EXPECT_FALSE(bridge.may_listen("other"));
}

TEST(PageBridge, EventsCarryOnlyJsonToThePage) {
  // The payload is parsed and written back compactly, and the call is guarded so nothing runs if
  // the page has not defined the dispatcher.
  EXPECT_EQ(event_script("update-state", R"({"phase": "error"})"),
            R"(window.__QX_SHELL_DISPATCH__ && window.__QX_SHELL_DISPATCH__("update-state", )"
            R"({"phase":"error"});)");
  // A payload that is itself a JSON string stays a string rather than being unpacked into an
  // object.
  EXPECT_EQ(json::parse(event_message_json("float-locate", R"("{\"id\":\"m2\"}")")),
            (json{{"event", "float-locate"}, {"payload", "{\"id\":\"m2\"}"}}));
  // An empty payload, or one that is no JSON, arrives as null rather than as script.
  EXPECT_EQ(event_script("a\"b", ""),
            R"(window.__QX_SHELL_DISPATCH__ && window.__QX_SHELL_DISPATCH__("a\"b", null);)");
  // "alert(1)" is not JSON, so it becomes null and never reaches the page as code.
  EXPECT_EQ(json::parse(event_message_json("x", "alert(1)")),
            (json{{"event", "x"}, {"payload", nullptr}}));
}

TEST(PageBridge, TheScriptNamesItsWindowAsAJsonStringAndUsesItsTransport) {
  // The label holds a quote, a closing script tag and a newline; it must appear only as a
  // JSON-escaped string literal.
  const std::string label = "a\"b</script>\n";
  const std::string quoted = R"("a\"b</script>\n")";
  const std::string webkit = page_api_script(label, PageTransport::WebKitMessageHandler);
  const std::string webview = page_api_script(label, PageTransport::WebViewMessages);
  for (const std::string* script : {&webkit, &webview}) {
    EXPECT_NE(script->find("var label = " + quoted + ";"), std::string::npos);
    // Every placeholder in the script template must have been replaced.
    EXPECT_EQ(script->find("__LABEL__"), std::string::npos);
    EXPECT_EQ(script->find("__TRANSPORT__"), std::string::npos);
    EXPECT_NE(script->find("'__QX_SHELL_DISPATCH__'"), std::string::npos);
  }
  // Each transport names only its own message channel and none of the other's.
  EXPECT_NE(webkit.find("window.webkit.messageHandlers.qx"), std::string::npos);
  EXPECT_EQ(webkit.find("chrome.webview"), std::string::npos);
  EXPECT_NE(webview.find("window.chrome.webview"), std::string::npos);
  EXPECT_EQ(webview.find("messageHandlers"), std::string::npos);
}

TEST(PageBridge, ServesPagesWithTheirHashesOtherFilesAsTheyAre) {
  PageBridge bridge(bridge_config());
  const auto page = bridge.serve("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime, "text/html; charset=utf-8");
  // The configured hash is inserted after 'self', inside the CSP content attribute.
  EXPECT_NE(page->bytes.find("script-src 'self' 'sha256-abc='\""), std::string::npos)
      << page->bytes;
  const auto icon = bridge.serve("/assets/app-icon.png");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->mime, "image/png");
  // Non-HTML assets are served byte for byte with their own MIME type.
  EXPECT_EQ(icon->bytes, std::string("\x89PNG\r\n", 6));
  EXPECT_FALSE(bridge.serve("/missing.html"));
  // A config without an asset function serves nothing.
  EXPECT_FALSE(PageBridge(ShellConfig{}).serve("/index.html"));
}

}  // namespace
}  // namespace qx::platform
