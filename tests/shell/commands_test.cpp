/*
 * Tests the shell's command surface by calling commands by name through a ShellFixture that starts
 * with paired settings and a running engine. Each call passes JSON argument text and yields either
 * a reply value or a failure text. Tests swap async bodies through app->services.async_bodies to
 * control timing or throw. Others check engine pointers, the stored settings file and the log for
 * side effects. The cases cover argument checks, concurrency, how save_settings merges the page's
 * copy with native state, the order of saves through a PageBridge, engine start and stop, answers
 * to pairing requests, logs and install state.
 */
#include "shell/commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "core/engine_log.h"
#include "core/paired_machines.h"
#include "core/private_file.h"
#include "core/settings_json.h"
#include "net/auth.h"
#include "net/conn.h"
#include "platform/page_bridge.h"
#include "shell/app_context.h"
#include "shell/app_setup.h"
#include "shell/shell_fixture.h"
#include "support/latch.h"

namespace qx::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ShellFixture;

// Each test gets a fresh fixture, so no state carries between tests. The later tests rely on the
// paired settings holding a second machine record, peer-10-0-0-2, at index 1.
class CommandSurface : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are written before run(), so the app starts already paired.
    fx.write_settings(testing::paired_settings());
    fx.run();
  }
  ShellFixture fx;
};

TEST_F(CommandSurface, KnowsEveryCommand) {
  // The count and the last name pin the full command list: adding or removing a command changes
  // both. An unknown name fails with a text instead of throwing.
  EXPECT_EQ(command_names().size(), 35u);
  EXPECT_EQ(command_names().back(), "answer_code_pair_request");
  const auto outcome = fx.invoke("no_such_command");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "command no_such_command not found");
}

TEST_F(CommandSurface, FixedRepliesAndFailures) {
  struct Case {
    std::string_view name;
    std::string args;
    std::optional<std::string> text;     // the reply text, when the call succeeds
    std::optional<std::string> failure;  // the failure text, when it fails
  };
  // Each case sets exactly one of text and failure. Argument checks name the command and argument,
  // and fail on a missing key, a wrong JSON type, a negative number (-1) or a fraction (1.5).
  // Argument text that is not a JSON object fails as a whole.
  const Case cases[] = {
      {"app_version", "{}", "0.2.15", {}},
      {"get_permissions",
       "{}",
       "{\n  \"platform\": \"other\",\n  \"listen\": true,\n  \"post\": true,\n  \"screen\": "
       "true\n}",
       {}},
      {"open_permission_settings",
       R"({"which":"screen"})",
       {},
       "only macOS has these permission panes"},
      {"open_permission_settings",
       "{}",
       {},
       "command open_permission_settings: argument which is missing"},
      {"screen_set_viewing",
       R"({"on":"yes"})",
       {},
       "command screen_set_viewing: argument on must be a boolean"},
      {"save_settings", "not json", {}, "command save_settings: the arguments are no JSON object"},
      {"read_logs",
       R"({"limit":-1})",
       {},
       "command read_logs: argument limit must be a whole number"},
      {"answer_pair_request",
       R"({"accept":true})",
       {},
       "command answer_pair_request: argument number is missing"},
      {"answer_pair_request",
       R"({"number":1.5,"accept":true})",
       {},
       "command answer_pair_request: argument number must be a whole number"},
      {"answer_code_pair_request",
       R"({"accept":true})",
       {},
       "command answer_code_pair_request: argument id is missing"},
      {"get_pair_request", "{}", "null", {}},
      {"screen_frame", "{}", "null", {}},
      {"discover_peers", "{}", "[]", {}},
      {"get_code_pair_request", "{}", "{\n  \"id\": null\n}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = fx.invoke(c.name, c.args);
    if (c.failure) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), *c.failure);
    } else {
      EXPECT_EQ(fx.text_of(outcome), *c.text);
    }
  }
  // Valid arguments with no pending request still succeed, but the reply holds the bool false,
  // meaning nothing was answered.
  const auto answered = fx.invoke("answer_pair_request", R"({"number":1,"accept":true})");
  ASSERT_TRUE(answered);
  EXPECT_EQ(std::get<bool>(*answered), false);
}

TEST_F(CommandSurface, AsyncBodiesThatThrowFailWithTheirAreaText) {
  // An exception thrown from an async body becomes a failure whose text is the body's area prefix
  // followed by the exception message.
  fx.app->services.async_bodies["devices_list"] =
      [](App&, const std::string&) -> std::expected<std::string, std::string> {
    throw std::runtime_error("boom");
  };
  fx.app->services.async_bodies["start_code_pairing"] =
      [](App&, const std::string& args) -> std::expected<std::string, std::string> {
    // This body echoes the code field, which shows that the argument text reaches the body
    // unchanged.
    return nlohmann::json::parse(args).at("code").get<std::string>();
  };
  const auto failed = fx.invoke("devices_list");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "设备任务异常结束：boom");
  EXPECT_EQ(fx.text_of(fx.invoke("start_code_pairing", R"({"code":"123456"})")), "123456");
  // An unreachable update service is the check's failure text.
  EXPECT_FALSE(fx.invoke("check_update"));
}

TEST_F(CommandSurface, AsyncCommandsRunInAnyNumberAtOnce) {
  // Eight slow calls of one command, more than any fixed pool that stalled the rest before.
  constexpr int kSlow = 8;
  // all_in reaches zero only when all eight bodies are inside at once, and release keeps each of
  // them blocked. If the commands ran on fewer than eight threads, all_in.wait() below would never
  // return.
  test::Latch all_in(kSlow);
  test::Latch release(1);
  fx.app->services.async_bodies["devices_list"] =
      [&](App&, const std::string&) -> std::expected<std::string, std::string> {
    all_in.count_down();
    release.wait();
    return std::string("{}");
  };
  std::vector<std::future<platform::CommandOutcome>> slow;
  for (int i = 0; i < kSlow; ++i) {
    // Each call runs on its own std::async thread, because invoke blocks until its body returns.
    slow.push_back(std::async(std::launch::async, [&] { return fx.invoke("devices_list"); }));
  }
  // From here on, all eight bodies are blocked together.
  all_in.wait();
  // The page's once-a-second poll still answers meanwhile.
  EXPECT_EQ(fx.text_of(fx.invoke("get_code_pair_request")), "{\n  \"id\": null\n}");
  // Release must come before call.get(); otherwise every get blocks forever.
  release.count_down();
  for (auto& call : slow)
    EXPECT_EQ(fx.text_of(call.get()), "{}");
}

TEST_F(CommandSurface, SaveSettingsKeepsPairedMachinesThatThePageLacks) {
  // The page's copy drops machine 1 and changes the theme. The save takes the theme, but the
  // stored list gets the dropped peer back, so two machines remain.
  const auto doc = nlohmann::json::parse(fx.text_of(fx.invoke("get_settings")));
  nlohmann::json page = doc;
  page["machines"] = nlohmann::json::array({doc["machines"][0]});
  page["appearance"]["theme"] = "dark";
  // save_settings takes the whole settings document as a JSON string inside the argument object,
  // so the text is dumped twice.
  const nlohmann::json args = {{"settings", page.dump()}};
  ASSERT_TRUE(fx.invoke("save_settings", args.dump()));

  const core::Settings stored = fx.stored_settings();
  EXPECT_EQ(stored.appearance.theme, "dark");
  ASSERT_EQ(stored.machines.size(), 2u);
  EXPECT_EQ(stored.machines[1].id, "peer-10-0-0-2");
  const auto again = nlohmann::json::parse(fx.text_of(fx.invoke("get_settings")));
  EXPECT_EQ(again["appearance"]["theme"], "dark");
  EXPECT_EQ(again["machines"].size(), 2u);
}

// How a machine is reached and known is written by the native side alone. A record the native
// side never wrote (one the page made up, or the own record once the page names another one)
// keeps no token, address, relay path or announced install id from the page, so a token of the
// page's own never logs in; the page still names and places the machines it shows.
TEST_F(CommandSurface, SaveSettingsTakesNoWayToReachAMachineFromThePage) {
  // The made-up token is 64 'b' characters. The reach fields are merged into a page record to show
  // that none of them survives the save.
  const std::string token(64, 'b');
  const nlohmann::json reach = {{"addr", "10.0.0.9:24801"},
                                {"token", token},
                                {"path", "relay"},
                                {"install_id", "install-made-up"}};
  struct Case {
    std::string_view name;
    std::string id;  // the record that must carry nothing of reach
    std::function<void(nlohmann::json&)> change;
  };
  const Case cases[] = {
      {"a record of a new id", "page-made",
       [&](nlohmann::json& page) {
         // The new record starts as a copy of the real peer record, so it begins with native
         // fields before reach overwrites them.
         nlohmann::json made = page["machines"][1];
         made.update(reach);
         made["id"] = "page-made";
         made["name"] = "Made up";
         made["x"] = 300;
         page["machines"].push_back(made);
       }},
      {"the own record under another own id", "pc",
       [&](nlohmann::json& page) {
         page["machines"][0].update(reach);
         page["machines"][0]["name"] = "Made up";
         page["machines"][0]["x"] = 300;
         // Changing self_id makes record "pc" no longer the own record, so its reach fields from
         // the page must be dropped too.
         page["self_id"] = "elsewhere";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json page = nlohmann::json::parse(fx.text_of(fx.invoke("get_settings")));
    c.change(page);
    ASSERT_TRUE(fx.invoke("save_settings", nlohmann::json{{"settings", page.dump()}}.dump()));

    const core::Settings stored = fx.stored_settings();
    const auto made = std::ranges::find(stored.machines, c.id, &core::Machine::id);
    ASSERT_NE(made, stored.machines.end());
    EXPECT_EQ(made->name, "Made up");
    EXPECT_EQ(made->x, 300);
    EXPECT_EQ(made->token, std::nullopt);
    EXPECT_EQ(made->addr, std::nullopt);
    EXPECT_EQ(made->path, std::nullopt);
    EXPECT_EQ(made->install_id, std::nullopt);
    // The native peer's token survives in every case.
    EXPECT_EQ(stored.machines[1].token, testing::paired_settings().machines[1].token);

    // The save restarts the engine, so the test waits for the new listener's port before
    // connecting to it.
    ASSERT_TRUE(eventually([&] { return fx.engine_shared()->bound_port.load() != 0; }));
    auto conn =
        net::connect_peer(fmt::format("127.0.0.1:{}", fx.engine_shared()->bound_port.load()), 2s);
    ASSERT_TRUE(conn) << conn.error().text;
    // Authenticating with the page's token must fail with an auth rejection, not a connection
    // error, which shows the token was never stored.
    const auto authed = net::auth_client(*conn, token);
    ASSERT_FALSE(authed);
    EXPECT_TRUE(net::is_auth_rejection(authed.error())) << authed.error().text;
  }
}

TEST_F(CommandSurface, SaveSettingsRefusesTextThatIsNotJsonAndChangesNothing) {
  const std::string before = core::read_text_file(fx.config / "settings.json").value();
  const auto engine_before = fx.engine_shared();
  // The outer arguments are valid JSON, but the settings string inside them is cut off.
  const auto outcome = fx.invoke("save_settings", R"({"settings":"{\"general\": "})");
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(outcome.error().empty());
  EXPECT_EQ(core::read_text_file(fx.config / "settings.json").value(), before);
  // The same engine pointer means the failed save triggered no restart.
  EXPECT_EQ(fx.engine_shared(), engine_before);
}

TEST_F(CommandSurface, SaveSettingsRestartsOnlyARunningEngine) {
  // Saving the current settings unchanged still restarts a running engine.
  const nlohmann::json args = {{"settings", fx.text_of(fx.invoke("get_settings"))}};
  const auto first = fx.engine_shared();
  ASSERT_TRUE(first);
  ASSERT_TRUE(fx.invoke("save_settings", args.dump()));
  const auto second = fx.engine_shared();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  // The replaced engine has been told to stop.
  EXPECT_TRUE(first->stop.load());

  ASSERT_TRUE(fx.invoke("stop_engine"));
  // With no engine running, a save only stores the settings and starts nothing.
  ASSERT_TRUE(fx.invoke("save_settings", args.dump()));
  EXPECT_EQ(fx.engine_shared(), nullptr);
}

// Two saves that a page sends in the same instant, through the shells' page bridge: the later
// one wins, even when the first is held up (here until a command sent after both is answered).
TEST_F(CommandSurface, OfTwoSavesSentAtOnceTheLaterWins) {
  // The bridge's handler wraps the app's own command hook. It blocks only the save whose arguments
  // contain 111, and only until the status reply below has been taken.
  platform::PageBridge bridge(build_generated_context());
  std::atomic<bool> other_answered{false};
  auto program = app_hooks(*fx.app).on_command;
  bridge.open([&](platform::CommandCall& call) {
    if (call.name == "save_settings" && call.args_json.find("111") != std::string::npos) {
      EXPECT_TRUE(testing::eventually([&] { return other_answered.load(); }));
    }
    return program(call);
  });
  auto doc = nlohmann::json::parse(fx.text_of(fx.invoke("get_settings")));
  std::atomic<int> saved{0};
  std::vector<std::string> replies(2);
  for (int i = 0; i < 2; ++i) {
    // The two requests differ only in dwell_ms: 111 first, then 222.
    doc["crossing"]["dwell_ms"] = i == 0 ? 111 : 222;
    const nlohmann::json request = {{"id", i},
                                    {"kind", "command"},
                                    {"name", "save_settings"},
                                    {"args", {{"settings", doc.dump()}}}};
    // i is captured by value, so each reply lands in its own slot.
    bridge.handle("main", request.dump(), {}, [&, i](std::string reply) {
      replies[i] = std::move(reply);
      ++saved;
    });
  }
  std::promise<std::string> status;
  bridge.handle("main", R"({"id":2,"kind":"command","name":"get_status"})", {},
                [&](std::string reply) { status.set_value(std::move(reply)); });
  // get_status is answered while the first save is still held, so the bridge does not queue every
  // command behind that save.
  EXPECT_NE(status.get_future().get().find(R"("ok":true)"), std::string::npos);
  other_answered = true;
  ASSERT_TRUE(testing::eventually([&] { return saved.load() == 2; }));
  EXPECT_EQ(replies[0], R"({"id":0,"ok":true,"value":null})");
  EXPECT_EQ(replies[1], R"({"id":1,"ok":true,"value":null})");
  // Even though the first save is held up, the stored value and the live value are both 222, the
  // later request's.
  EXPECT_EQ(fx.stored_settings().crossing.dwell_ms, 222u);
  const auto live = nlohmann::json::parse(fx.text_of(fx.invoke("get_settings")));
  EXPECT_EQ(live["crossing"]["dwell_ms"], 222);
}

TEST_F(CommandSurface, EngineStartStopAndStatus) {
  const auto first = fx.engine_shared();
  ASSERT_TRUE(fx.invoke("start_engine"));
  // start_engine leaves a running engine alone, so the pointer stays the same.
  EXPECT_EQ(fx.engine_shared(), first) << "a running engine is left alone";

  ASSERT_TRUE(fx.invoke("stop_engine"));
  ASSERT_TRUE(fx.invoke("stop_engine")) << "stopping without an engine succeeds";
  const auto status = nlohmann::json::parse(fx.text_of(fx.invoke("get_status")));
  // After a stop, the status phase reads "stopped" until the next start.
  EXPECT_EQ(status["phase"], "stopped");

  ASSERT_TRUE(fx.invoke("start_engine"));
  const auto fresh = fx.engine_shared();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, first);
  // The fresh engine leaves "stopped": its listener reports "listening", unless its connect loop
  // already reports trying the paired machine, which may come first.
  EXPECT_TRUE(eventually([&] {
    const auto phase = nlohmann::json::parse(fx.text_of(fx.invoke("get_status")))["phase"];
    return phase == "listening" || phase == "connecting";
  }));
  // The fixture's engine is a controller with port 0, so the system chooses the listening port.
  EXPECT_NE(fx.log_text().find("engine start requested: role=controller port=0"),
            std::string::npos);
}

// The page shows the request with its number, and an answer is taken only by the request it
// names.
TEST_F(CommandSurface, PendingLanPairingRequestIsReadAndAnsweredByItsNumber) {
  // The pending request is set directly on the engine, so no peer is needed. Its number, 9, is
  // what an answer must match.
  auto pending = std::make_shared<engine::PendingPairRequest>();
  pending->name = "Asking";
  pending->id = "ask-1";
  pending->addr = "10.0.0.9:50000";
  pending->number = 9;
  fx.engine_shared()->pending_pair.set(pending);

  const std::string shown = core::to_pretty_json(core::json_object(
      {{"name", "Asking"}, {"id", "ask-1"}, {"addr", "10.0.0.9:50000"}, {"number", 9}}));
  EXPECT_EQ(fx.text_of(fx.invoke("get_pair_request")), shown);
  const auto answer = [&](std::string_view args) {
    const auto answered = fx.invoke("answer_pair_request", std::string(args));
    return answered && std::get<bool>(*answered);
  };
  // A wrong number (8) is refused and leaves the request waiting.
  EXPECT_FALSE(answer(R"({"number":8,"accept":true})"));
  EXPECT_EQ(pending->answer(), engine::PendingPairRequest::kWaiting);
  EXPECT_TRUE(answer(R"({"number":9,"accept":false})"));
  EXPECT_EQ(pending->answer(), engine::PendingPairRequest::kDeclined);
  // The request stays until its session looks; a second answer does not change the first.
  EXPECT_EQ(fx.text_of(fx.invoke("get_pair_request")), shown);
  // Once answered, the request refuses further answers and keeps its first answer.
  EXPECT_FALSE(answer(R"({"number":9,"accept":true})"));
  EXPECT_EQ(pending->answer(), engine::PendingPairRequest::kDeclined);
}

TEST_F(CommandSurface, LogsAreReadAndExported) {
  // The fixture's engine may write a line between the removal and the export: try again then.
  EXPECT_TRUE(eventually([&] {
    // The log file is removed and export tried again inside eventually, because the engine may
    // recreate the file in between.
    std::filesystem::remove(core::engine_log_path(fx.config));
    const auto missing = fx.invoke("export_logs");
    return !missing && missing.error() == "引擎日志尚不存在（引擎还没有写过日志）";
  }));

  // Turning screen viewing on sets the viewer flag and writes the log line checked below.
  ASSERT_TRUE(fx.invoke("screen_set_viewing", R"({"on":true})"));
  EXPECT_TRUE(fx.app->screen_viewer().viewing.load());
  // The fixture's engine may log at any moment, so look for the line among the newest ones
  // rather than expecting it to be the very last.
  const auto logs = nlohmann::json::parse(fx.text_of(fx.invoke("read_logs", R"({"limit":50})")));
  ASSERT_FALSE(logs["entries"].empty());
  bool found = false;
  for (const auto& entry : logs["entries"]) {
    if (entry["text"] != "screen viewing toggled: true") continue;
    found = true;
    EXPECT_GT(entry["ts"].get<std::uint64_t>(), 0u);
  }
  EXPECT_TRUE(found);

  const std::string copy = fx.text_of(fx.invoke("export_logs"));
  EXPECT_TRUE(copy.find("engine-export-") != std::string::npos);
  const std::string exported = core::read_text_file(copy).value();
  EXPECT_NE(exported.find("screen viewing toggled: true"), std::string::npos);
  // rfind(exported, 0) == 0 means the live log starts with the exported copy, though the engine
  // may have appended lines since.
  EXPECT_EQ(fx.log_text().rfind(exported, 0), 0u) << "the copy is the log as it stood";
}

TEST_F(CommandSurface, InstallStateAndLocalIpHaveTheirShape) {
  const auto state = nlohmann::json::parse(fx.text_of(fx.invoke("app_install_state")));
  EXPECT_EQ(state["platform"], "other");
  // On the platform "other", bundle_path is the executable's own path, and the app is never
  // reported as in Applications.
  EXPECT_EQ(state["bundle_path"], fx.executable.string());
  EXPECT_EQ(state["in_applications"], false);
  const auto ip = nlohmann::json::parse(fx.text_of(fx.invoke("get_local_ip")));
  EXPECT_TRUE(ip["ip"].is_string());

  // For a path inside a .app bundle, bundle_path is cut back to the .app directory, and
  // in_applications is true because that directory sits under /Applications.
  const auto bundle = nlohmann::json::parse(
      app_install_state_json(std::filesystem::path("/Applications/Quorvex.app/Contents/MacOS/q")));
  EXPECT_EQ(bundle["bundle_path"], "/Applications/Quorvex.app");
  EXPECT_EQ(bundle["in_applications"], true);
}

}  // namespace
}  // namespace qx::shell
