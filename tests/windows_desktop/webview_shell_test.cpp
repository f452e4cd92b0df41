// The Windows shell's pages against the test build's fake web-view runtime: the program's two
// windows with their web views, the files served from the pages' own origin, the page API's
// requests and replies, what the floating page and pages of other origins may not do, events,
// a close, full screen, navigation, a failed process, and every way making the windows can fail
// while the tray and the loop go on. Needs a display (under Wine: an X server).
#include <windows.h>
// after windows.h
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/settings.h"
#include "fakes/fake_webview2_runtime.h"
#include "platform/windows/windows_shell.h"
#include "shell/app_context.h"
#include "shell/embedded_pages.h"
#include "shell/float_window.h"
#include "shell/window_handlers.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qx::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qx::test::eventually;
using qx::testing::FakeWebView2;

// Only bounds a failing case.
constexpr auto kLimit = 20s;

// Short enough that a test waits through a time-out or a rebuild at once.
WebViewTimings test_timings() {
  WebViewTimings timings;
  timings.step_timeout = 400ms;
  timings.rebuild_delay = 50ms;
  timings.page_silence = 300ms;
  return timings;
}

struct ProgramSetup {
  bool runtime = true;               // the fake is the runtime, else there is none
  std::optional<std::string> modes;  // QX_FAKE_WEBVIEW2
  std::string close_behavior = "tray";
  WebViewTimings timings = test_timings();
};

// The shell as the program runs it, with the program's windows, pages, capability, close and
// tray handlers, on a thread of its own, and commands that answer each kind of reply.
class Program {
 public:
  explicit Program(ProgramSetup setup = {})
      : fixed_("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
               setup.runtime ? std::optional(FakeWebView2::folder().string()) : std::nullopt),
        modes_("QX_FAKE_WEBVIEW2", setup.modes),
        settings_(core::default_settings({"test-pc", "windows", 1280, 800})) {
    settings_.value.general.close_behavior = setup.close_behavior;
    WebViewOptions options;
    options.timings = setup.timings;
    options.user_data_folder = data_ / "WebView2";
    options.log_file = data_ / "quorvex.log";
    // No loader beside the test, and a machine key that holds no runtime.
    options.runtime.program_folder = data_.path().wstring();
    options.runtime.client_state_key = L"SOFTWARE\\QuorvexTests\\NoRuntimeHere";
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    shell_ = std::make_unique<WindowsShell>(shell::build_generated_context(), std::move(options));
    // The fake's record is the whole process's: what earlier tests left in it goes before this
    // shell's thread starts, since that thread makes the environment right after setup and a
    // reset once setup had run could wipe its first calls.
    if (fake_loaded()) fake().reset();
    std::promise<void> started;
    auto set_up = started.get_future();
    thread_ = std::jthread([this, &started] {
      ShellHooks hooks;
      hooks.on_command = [this](CommandCall& call) { return answer(call); };
      hooks.on_window_event = [this](std::string_view label, WindowEventKind kind) {
        return shell::on_main_window_event(*shell_, settings_, label, kind);
      };
      hooks.setup = [this, &started]() -> ShellResult<void> {
        TraySpec tray;
        tray.menu = {{"show", "显示 Quorvex", true}, {"quit", "退出 Quorvex", true}};
        tray.tooltip = "Quorvex";
        tray.on_menu = [this](std::string_view id) { shell::on_tray_menu_event(*shell_, id); };
        tray.on_icon = [this](TrayIconEvent event) { shell::on_tray_icon_event(*shell_, event); };
        auto made = shell_->create_tray(std::move(tray));
        started.set_value();
        return made;
      };
      result_.set_value(shell_->run(std::move(hooks)));
    });
    set_up.wait();
  }
  ~Program() {
    shell_->exit(0);
    thread_.join();
  }

  WindowsShell& shell() { return *shell_; }
  HWND shell_window() { return static_cast<HWND>(shell_->native_window()); }
  // run()'s result once the loop has ended; none while it runs.
  std::optional<ShellResult<int>> result(std::chrono::milliseconds wait = kLimit) {
    if (ended_.valid() && ended_.wait_for(wait) == std::future_status::ready) return ended_.get();
    return std::nullopt;
  }

  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool logged(std::string_view part) {
    const auto lines = log();
    return std::ranges::any_of(lines, [&](const auto& l) { return l.find(part) != l.npos; });
  }
  std::string log_text() {
    std::string text;
    for (const auto& line : log())
      text += line + "\n";
    return text;
  }
  int commands() const { return commands_.load(); }
  // The calls of the command "later", which waits until release() answers it.
  std::size_t held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void release(std::string text) {
    std::vector<CommandResolver> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& resolve : held)
      resolve(CommandReply{text});
  }
  // Where the message box sends the user for the details.
  std::filesystem::path log_file() const { return data_ / "quorvex.log"; }

  static bool fake_loaded() { return FakeWebView2().loaded(); }
  static FakeWebView2 fake() { return FakeWebView2(); }

  // Runs f on the shell's thread: the fake raises a web view's events on the thread that
  // made it.
  template <class F>
  auto on_ui(F f) {
    std::optional<decltype(f())> out;
    shell_->call_on_ui([&] { out.emplace(f()); });
    return *out;
  }

  // The live web view of window label (its page file in its URI).
  std::optional<FakeWebView2::View> view(std::string_view label) {
    const std::string page = label == "main" ? "shell.html" : "float.html";
    std::optional<FakeWebView2::View> found;
    for (const auto& v : fake().views()) {
      if (!v.closed && v.uri.ends_with(page)) found = v;
    }
    return found;
  }
  // Waits until both windows are there and have loaded their pages: a web view shows its URI
  // as soon as it is asked to navigate, while the page is served later, through the loop.
  bool wait_for_windows() {
    const auto loaded = [&](std::string_view label) {
      const auto v = view(label);
      return v && !fake().served(v->id).empty();
    };
    return eventually(
        [&] {
          return fake_loaded() && shell_->has_window("main") && shell_->has_window("float") &&
                 loaded("main") && loaded("float");
        },
        kLimit);
  }

  // The page of window label sends request (from its own URI unless source is given).
  bool send(std::string_view label, const json& request, std::string_view source = {}) {
    const int id = view(label)->id;
    return on_ui([&] { return fake().deliver_message(id, request.dump(), false, source); });
  }
  // The messages posted to the page of window label.
  std::vector<json> posted(std::string_view label) {
    std::vector<json> out;
    for (const auto& text : fake().posted(view(label)->id))
      out.push_back(json::parse(text, nullptr, false));
    return out;
  }
  std::optional<json> reply(std::string_view label, int id, std::chrono::milliseconds limit = 5s) {
    std::optional<json> found;
    eventually(
        [&] {
          for (const json& m : posted(label)) {
            if (m.is_object() && m.value("id", -1) == id) found = m;
          }
          return found.has_value();
        },
        limit);
    return found;
  }

 private:
  bool answer(CommandCall& call) {
    ++commands_;
    const json args = json::parse(call.args_json, nullptr, false);
    if (call.name == "echo") {
      call.resolve(CommandReply{args.value("text", std::string())});
    } else if (call.name == "yes" || call.name == "no") {
      call.resolve(CommandReply{call.name == "yes"});
    } else if (call.name == "nothing") {
      call.resolve(CommandReply{});
    } else if (call.name == "fail") {
      call.resolve(std::unexpected(std::string("没有这个设备")));
    } else if (call.name == "later") {
      std::lock_guard lock(mu_);
      held_.push_back(std::move(call.resolve));
    } else {
      return false;
    }
    return true;
  }

  test::TempDir data_{"qx-webview"};
  test::ScopedEnv fixed_;
  test::ScopedEnv modes_;
  shell::SharedSettings settings_;
  std::unique_ptr<WindowsShell> shell_;
  std::promise<ShellResult<int>> result_;
  std::shared_future<ShellResult<int>> ended_ = result_.get_future().share();
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<CommandResolver> held_;
  std::atomic<int> commands_{0};
  std::jthread thread_;
};

RECT window_rect(HWND window) {
  RECT r{};
  ::GetWindowRect(window, &r);
  return r;
}

TEST(WebViewShell, BothWindowsAreMadeWithTheirPagesAndTheBrowsersExtrasOff) {
  // The main page speaks only after the checks below: its silence must outlast them however
  // busy the machine is.
  ProgramSetup setup;
  setup.timings.page_silence = 1s;
  Program program(setup);
  ASSERT_TRUE(program.wait_for_windows()) << program.log_text();
  WindowsShell& shell = program.shell();
  EXPECT_EQ(shell.outer_size("main"), (WindowSize{880, 640}));
  EXPECT_EQ(shell.outer_size("float"), (WindowSize{336, 248}));
  EXPECT_EQ(shell.is_visible("main"), true);
  EXPECT_EQ(shell.is_visible("float"), false) << "shown only by the floating-window loop";

  const FakeWebView2 fake = Program::fake();
  for (const std::string_view label : {"main", "float"}) {
    SCOPED_TRACE(label);
    const auto view = program.view(label);
    EXPECT_TRUE(::IsWindow(view->parent));
    EXPECT_EQ(view->uri, label == "main" ? "https://quorvex.invalid/shell.html"
                                         : "https://quorvex.invalid/float.html");
    EXPECT_TRUE(view->visible);
    RECT client{};
    ::GetClientRect(view->parent, &client);
    EXPECT_TRUE(::EqualRect(&view->bounds, &client)) << "the view fills its window";
    // The page API of this window, over the runtime's messages, before the page's scripts.
    const auto scripts = fake.scripts(view->id);
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find("chrome.webview"), std::string::npos);
    EXPECT_NE(scripts[0].find("\"" + std::string(label) + "\""), std::string::npos);
    // The page itself came through the program's handler, not the network.
    const auto served = fake.served(view->id);
    ASSERT_FALSE(served.empty());
    EXPECT_EQ(served[0].status, 200);
    EXPECT_EQ(served[0].uri, view->uri);
  }
  const auto calls = fake.calls();
  const auto called = [&](std::string_view part) {
    return std::ranges::any_of(calls, [&](const auto& c) { return c.find(part) != c.npos; });
  };
  for (const std::string_view off :
       {"put_AreDevToolsEnabled(0)", "put_AreDefaultContextMenusEnabled(0)",
        "put_IsZoomControlEnabled(0)", "put_IsStatusBarEnabled(0)",
        "put_AreBrowserAcceleratorKeysEnabled(0)"}) {
    EXPECT_TRUE(called(off)) << off;
  }
  EXPECT_TRUE(std::ranges::any_of(calls, [](const auto& c) {
    return c.find("userDataFolder=") != c.npos && c.ends_with("\\WebView2)");
  })) << "the data folder is the program's";
  EXPECT_TRUE(fake.unexpected().empty()) << fake.unexpected().front();

  // A page that never asks anything is said to have no page API; one that asked is not.
  ASSERT_TRUE(program.send("main", {{"id", 1}, {"kind", "command"}, {"name", "yes"}}));
  EXPECT_TRUE(
      eventually([&] { return program.logged("window float: its page sent no request"); }, kLimit));
  EXPECT_FALSE(program.logged("window main: its page sent no request"));
}

TEST(WebViewShell, ServesTheEmbeddedFilesFromItsOwnOriginOnly) {
  Program program;
  ASSERT_TRUE(program.wait_for_windows()) << program.log_text();
  const ShellConfig config = shell::build_generated_context();
  const int view = program.view("main")->id;
  struct Case {
    std::string_view uri;
    int status;  // 0: not ours to answer
    std::string_view content_type;
  };
  const Case kCases[] = {
      {"https://quorvex.invalid/shell.html", 200, "text/html"},
      {"https://quorvex.invalid/devices.html?from=router#top", 200, "text/html"},
      {"https://quorvex.invalid/assets/app-icon.png", 200, "image/png"},
      {"https://quorvex.invalid/router.js", 200, "javascript"},
      {"https://quorvex.invalid/no-such-page.html", 404, ""},
      {"https://quorvex.invalid/", 404, ""},
      {"https://example.com/shell.html", 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    const auto served =
        program.on_ui([&] { return Program::fake().request(view, std::string(c.uri)); });
    if (c.status == 0) {
      EXPECT_FALSE(served) << "another origin is left to the network";
      continue;
    }
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, c.status);
    if (c.status != 200) {
      EXPECT_TRUE(served->body.empty());
      continue;
    }
    EXPECT_NE(served->headers.find("Content-Type: "), std::string::npos) << served->headers;
    EXPECT_NE(served->headers.find(c.content_type), std::string::npos) << served->headers;
    const auto path = page_path(c.uri);
    const auto asset = config.assets(*path);
    ASSERT_TRUE(asset);
    if (c.content_type == "text/html") {
      // The page's policy lets exactly the embedded scripts run.
      for (const std::string& hash : config.script_hashes)
        EXPECT_NE(served->body.find(hash), std::string::npos) << hash;
    } else {
      EXPECT_EQ(served->body, asset->bytes);
    }
  }
  // Each file's stream goes with its response once the runtime lets go of that: the program
  // keeps no copy of what it served, whether to the two pages loaded or to the four fetches.
  const auto streams = Program::fake().streams();
  EXPECT_EQ(streams.released, 2 + 4);
  EXPECT_EQ(streams.freed, streams.released);
}

TEST(WebViewShell, ACommandRoundTripCarriesEachKindOfReply) {
  Program program;
  ASSERT_TRUE(program.wait_for_windows()) << program.log_text();
  struct Case {
    std::string_view window;
    json request;
    json reply;  // without the id
  };
  const Case kCases[] = {
      {"main",
       {{"kind", "command"}, {"name", "echo"}, {"args", {{"text", "你好 \"Quorvex\""}}}},
       {{"ok", true}, {"value", "你好 \"Quorvex\""}}},
      {"main", {{"kind", "command"}, {"name", "yes"}}, {{"ok", true}, {"value", true}}},
      {"float", {{"kind", "command"}, {"name", "no"}}, {{"ok", true}, {"value", false}}},
      {"float", {{"kind", "command"}, {"name", "nothing"}}, {{"ok", true}, {"value", nullptr}}},
      {"main", {{"kind", "command"}, {"name", "fail"}}, {{"ok", false}, {"error", "没有这个设备"}}},
      {"main",
       {{"kind", "command"}, {"name", "no_such_command"}},
       {{"ok", false}, {"error", "command no_such_command not found"}}},
      {"main", {{"kind", "shout"}}, {{"ok", false}, {"error", "malformed request"}}},
  };
  int id = 100;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request.dump());
    json request = c.request;
    request["id"] = ++id;
    ASSERT_TRUE(program.send(c.window, request));
    json expected = c.reply;
    expected["id"] = id;
    EXPECT_EQ(program.reply(c.window, id), expected);
  }
  // Each answer went to the page that asked only.
  for (const json& m : program.posted("float"))
    EXPECT_NE(m.value("id", 0), 101);
}

TEST(WebViewShell, TheFloatingPageUsesNoShellServiceAndForeignPagesAreNotHeard) {
  Program program;
  ASSERT_TRUE(program.wait_for_windows()) << program.log_text();
  struct Case {
    std::string_view window;
    json request;
    std::string_view error;  // empty: allowed
  };
  const Case kCases[] = {
      {"float",
       {{"kind", "window"}, {"label", "float"}, {"action", "minimize"}},
       "window.minimize not allowed"},
      {"float",
       {{"kind", "window"}, {"label", "main"}, {"action", "show"}},
       "window.show not allowed"},
      {"float",
       {{"kind", "emit"}, {"label", "main"}, {"event", "float-locate"}, {"payload", nullptr}},
       "event.emitTo not allowed"},
      // Window "main" acts on its own window only.
      {"main",
       {{"kind", "window"}, {"label", "float"}, {"action", "minimize"}},
       "its own window only"},
      // A drag whose press is over already (the request came late) starts nothing.
      {"main",
       {{"kind", "window"}, {"label", "main"}, {"action", "startDragging"}},
       "no drag: the mouse button is up"},
      {"main", {{"kind", "window"}, {"label", "main"}, {"action", "minimize"}}, ""},
  };
  int id = 200;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request.dump());
    json request = c.request;
    request["id"] = ++id;
    ASSERT_TRUE(program.send(c.window, request));
    const auto reply = program.reply(c.window, id);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("ok", false), c.error.empty()) << reply->dump();
    if (!c.error.empty()) {
      EXPECT_NE(reply->value("error", "").find(c.error), std::string::npos) << reply->dump();
    }
  }
  EXPECT_EQ(program.shell().is_minimized("main"), true);
  EXPECT_EQ(program.shell().is_visible("float"), false);

  // A page of another origin (which only a fault could put in the window) is not heard.
  const int before = program.commands();
  for (const std::string_view source :
       {"https://example.com/", "https://quorvex.invalid.example.com/shell.html",
        "http://quorvex.invalid/shell.html", "file:///C:/shell.html"}) {
    SCOPED_TRACE(source);
    ASSERT_TRUE(program.send("main", {{"id", 300}, {"kind", "command"}, {"name", "yes"}}, source));
  }
  // A command would have been answered from the command pool by now.
  EXPECT_FALSE(program.reply("main", 300, 300ms));
  EXPECT_EQ(program.commands(), before);
  EXPECT_TRUE(program.logged("window main: a message from https://example.com/ was ignored"));
}

TEST(WebViewShell, EventsReachOnlyThePagesAllowedToListen) {
  Program program;
  ASSERT_TRUE(program.wait_for_windows()) << program.log_text();
  program.shell().emit("update-available", R"({"version":"0.3.0"})");
  const json event = {{"event", "update-available"}, {"payload", {{"version", "0.3.0"}}}};
  EXPECT_TRUE(eventually([&] { return std::ranges::count(program.posted("main"), event) == 1; }));
  // The loop's own round trip, after which the float's message would be there too.
  program.on_ui([] { return true; });
  EXPECT_EQ(std::ranges::count(program.posted("float"), event), 0);

  // The main page's emitTo reaches the page named, its own included.
  ASSERT_TRUE(program.send("main", {{"id", 1},
                                    {"kind", "emit"},
                                    {"label", "main"},
                                    {"event", "float-locate"},
                                    {"payload", {{"id", "peer-1"}}}}));
  ASSERT_TRUE(program.reply("main", 1));
  EXPECT_EQ(std::ranges::count(program.posted("main"),
                               json{{"event", "float-locate"}, {"payload", {{"id", "peer-1"}}}}),
            1);
}

TEST(WebViewShell, ACloseHidesInTheTrayOrQuitsAsTheSettingsSay) {
  for (const std::string behavior : {"tray", "quit"}) {
    SCOPED_TRACE(behavior);
    Program program({.close_behavior = behavior});
    ASSERT_TRUE(program.wait_for_windows()) << program.log_text();
    const HWND main = program.view("main")->parent;
    // The page's own close button.
    ASSERT_TRUE(program.send(
        "main", {{"id", 7}, {"kind", "window"}, {"label", "main"}, {"action", "close"}}));
    if (behavior == "quit") {
      const auto result = program.result();
      ASSERT_TRUE(result && *result);
      EXPECT_EQ(**result, 0);
      EXPECT_FALSE(::IsWindow(main)) << "the window went with its web view";
      EXPECT_TRUE(Program::fake().views().back().closed);
      continue;
    }
    ASSERT_TRUE(program.reply("main", 7));
    EXPECT_EQ(program.shell().is_visible("main"), false);
    EXPECT_TRUE(program.shell().has_window("main"));
    // The system's close (Alt+F4, the task bar) asks the same.
    ASSERT_TRUE(program.shell().show("main"));
    ::SendMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(program.shell().is_visible("main"), false);
    // The tray brings it back.
    ::SendMessageW(program.shell_window(), WM_COMMAND, MAKEWPARAM(kTrayCommandBase, 0), 0);
    EXPECT_EQ(program.shell().is_visible("main"), true);
    EXPECT_FALSE(program.result(0ms)) << "still running";
  }
}

TEST(WebViewShell, FullScreenLaysTheWindowOverItsMonitorAndGivesItsPlaceBack) {
  Program program;
  ASSERT_TRUE(program.wait_for_windows()) << program.log_text();
  const auto view = *program.view("main");
  ASSERT_TRUE(program.shell().move_window("main", {60, 40}));
  const RECT before = window_rect(view.parent);
  ASSERT_TRUE(program.on_ui([&] { return Program::fake().full_screen(view.id, true); }));
  const RECT whole = window_rect(view.parent);
  EXPECT_EQ(whole.right - whole.left, ::GetSystemMetrics(SM_CXSCREEN));
  EXPECT_EQ(whole.bottom - whole.top, ::GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(program.view("main")->bounds.right, whole.right - whole.left) << "the view follows";
  ASSERT_TRUE(program.on_ui([&] { return Program::fake().full_screen(view.id, false); }));
  const RECT after = window_rect(view.parent);
  EXPECT_TRUE(::EqualRect(&before, &after));
}

TEST(WebViewShell, PagesStayOnTheirOriginAndOpenNoWindow) {
  Program program;
  ASSERT_TRUE(program.wait_for_windows()) << program.log_text();
  const int view = program.view("main")->id;
  const FakeWebView2 fake = Program::fake();
  const std::size_t views = fake.views().size();
  struct Case {
    std::string_view uri;
    bool cancelled;
  };
  for (const Case& c : {Case{"https://example.com/", true}, Case{"http://quorvex.invalid/", true},
                        Case{"https://quorvex.invalid/devices.html", false}}) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(program.on_ui([&] { return fake.navigation_request(view, c.uri); }), c.cancelled);
  }
  EXPECT_EQ(program.on_ui([&] { return fake.new_window_request(view, "https://example.com/"); }),
            true);
  EXPECT_EQ(fake.views().size(), views);
  EXPECT_TRUE(program.logged("a navigation to https://example.com/ was refused"));
  EXPECT_TRUE(program.logged("a new window for https://example.com/ was refused"));
}

TEST(WebViewShell, AFailedProcessIsLoggedAndItsWindowsWebViewMadeAgain) {
  struct Case {
    int kind;
    std::vector<std::string_view> remade;
    std::string_view line;
  };
  const Case kCases[] = {
      {1, {"main"}, "window main: the runtime's page (renderer) process failed (1)"},
      {0, {"main", "float"}, "window main: the runtime's browser process failed (0)"},
      {6, {}, "window main: the runtime's GPU process failed (6)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kind);
    Program program;
    ASSERT_TRUE(program.wait_for_windows()) << program.log_text();
    const auto main = *program.view("main");
    const auto floating = *program.view("float");
    ASSERT_TRUE(program.on_ui([&] { return Program::fake().process_failed(main.id, c.kind); }));
    if (c.kind == 0) {
      // Every view of the browser process reports it.
      program.on_ui([&] { return Program::fake().process_failed(floating.id, c.kind); });
    }
    EXPECT_TRUE(program.logged(c.line)) << program.log_text();
    for (const auto& before : {main, floating}) {
      const std::string_view label = before.id == main.id ? "main" : "float";
      SCOPED_TRACE(label);
      const bool remade = std::ranges::find(c.remade, label) != c.remade.end();
      if (!remade) {
        program.on_ui([] { return true; });
        EXPECT_EQ(program.view(label)->id, before.id);
        continue;
      }
      ASSERT_TRUE(eventually([&] {
        const auto now = program.view(label);
        return now && now->id != before.id;
      })) << program.log_text();
      EXPECT_EQ(program.view(label)->parent, before.parent) << "the same window";
      EXPECT_TRUE(program.shell().has_window(label));
    }
    // The new page answers.
    ASSERT_TRUE(program.send("main", {{"id", 9}, {"kind", "command"}, {"name", "yes"}}));
    EXPECT_TRUE(program.reply("main", 9));
    EXPECT_TRUE(Program::fake().unexpected().empty()) << Program::fake().unexpected().front();
  }
}

// A page whose process keeps failing before it ever speaks is not made again for ever: after
// the limit its window is given up, and the tray's "show" can say why.
TEST(WebViewShell, APageThatKeepsFailingIsGivenUpAfterTheRebuildLimit) {
  Program program;
  ASSERT_TRUE(program.wait_for_windows()) << program.log_text();
  const int limit = test_timings().rebuild_limit;
  for (int failure = 0; failure <= limit; ++failure) {
    SCOPED_TRACE(failure);
    const int id = program.view("main")->id;
    ASSERT_TRUE(program.on_ui([&] { return Program::fake().process_failed(id, 1); }));
    if (failure == limit) break;
    ASSERT_TRUE(eventually([&] {
      const auto now = program.view("main");
      return now && now->id != id;
    })) << program.log_text();
  }
  ASSERT_TRUE(eventually([&] { return !program.shell().has_window("main"); }));
  EXPECT_TRUE(program.logged(fmt::format(
      "window main: it cannot be shown: its page's process failed {} times in a row", limit + 1)))
      << program.log_text();
  EXPECT_TRUE(program.shell().has_window("float")) << "the other window goes on";
}

// The text of the message box the shell shows, or none while there is none.
std::optional<std::wstring> message_box_text() {
  HWND box = ::FindWindowW(L"#32770", L"Quorvex");
  if (!box || !::IsWindowVisible(box)) return std::nullopt;
  wchar_t text[1024] = {};
  ::GetDlgItemTextW(box, 0xFFFF, text, 1024);
  return std::wstring(text);
}

int message_boxes() {
  int count = 0;
  for (HWND box = nullptr; (box = ::FindWindowExW(nullptr, box, L"#32770", L"Quorvex"));)
    ++count;
  return count;
}

TEST(WebViewShell, EachCreationFailureEndsInALogLineAndARunningTrayThatSaysWhy) {
  struct Case {
    std::string_view name;
    ProgramSetup setup;
    std::string_view line;
    std::wstring_view says;
  };
  const Case kCases[] = {
      {"no runtime",
       {.runtime = false},
       "windows: no window can be shown: no web-view runtime",
       L"没有找到它"},
      {"the entry refuses", {.modes = "refuse"}, "(HRESULT 0x80070005)", L"没有正常工作"},
      {"the environment reports an error",
       {.modes = "callback-error"},
       "the web-view environment failed (HRESULT 0x8007139F)",
       L"没有正常工作"},
      {"the environment never comes",
       {.modes = "never"},
       "the web-view environment was not made within 400 ms",
       L"没有正常工作"},
      {"the controller reports an error",
       {.modes = "controller-error"},
       "window main: it cannot be shown: its web view failed (HRESULT 0x80004004)",
       L"没有正常工作"},
      {"the controller never comes",
       {.modes = "controller-never"},
       "window main: it cannot be shown: its controller was not made within 400 ms",
       L"没有正常工作"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Program program(c.setup);
    ASSERT_TRUE(eventually([&] { return program.logged(c.line); }, kLimit)) << program.log_text();
    EXPECT_FALSE(program.shell().has_window("main"));
    EXPECT_FALSE(program.shell().has_window("float"));
    EXPECT_FALSE(program.shell().is_visible("main"));
    // The window that was to show at the start cannot: a box says why without being asked,
    // where the runtime comes from and where the log is, and the loop goes on meanwhile.
    std::optional<std::wstring> said;
    ASSERT_TRUE(eventually([&] { return (said = message_box_text()).has_value(); }, kLimit));
    EXPECT_NE(said->find(c.says), std::wstring::npos);
    EXPECT_NE(said->find(L"仍在托盘里运行"), std::wstring::npos);
    EXPECT_NE(said->find(L"https://developer.microsoft.com/microsoft-edge/webview2/"),
              std::wstring::npos);
    EXPECT_NE(said->find(program.log_file().wstring()), std::wstring::npos);
    // Asked to show the window while the box is open, the box that says it comes forward.
    const HWND tray = program.shell_window();
    const std::function<void()> kAsks[] = {
        [&] { ::PostMessageW(tray, WM_COMMAND, MAKEWPARAM(kTrayCommandBase, 0), 0); },
        [&] { ::PostMessageW(tray, kTrayCallbackMessage, 1, WM_LBUTTONUP); },
        // A second start of the program.
        [&] { shell::show_main_window(program.shell()); },
    };
    for (const auto& ask : kAsks)
      ask();
    EXPECT_TRUE(program.on_ui([] { return true; })) << "the loop runs beside the box";
    EXPECT_TRUE(program.on_ui([] { return true; }));
    EXPECT_EQ(message_boxes(), 1);
    // Once it is closed, each of them says it again.
    for (std::size_t i = 0; i < std::size(kAsks); ++i) {
      SCOPED_TRACE(i);
      ::PostMessageW(::FindWindowW(L"#32770", L"Quorvex"), WM_CLOSE, 0, 0);
      ASSERT_TRUE(eventually([] { return message_boxes() == 0; }, kLimit));
      kAsks[i]();
      ASSERT_TRUE(eventually([&] { return message_box_text().has_value(); }, kLimit));
    }
    // The right click opens the menu, which a box would stand in front of.
    ::PostMessageW(::FindWindowW(L"#32770", L"Quorvex"), WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([] { return message_boxes() == 0; }, kLimit));
    ::SendMessageW(tray, kTrayCallbackMessage, 1, WM_RBUTTONDOWN);
    EXPECT_TRUE(program.on_ui([] { return true; }));
    EXPECT_EQ(message_boxes(), 0);
    // "退出 Quorvex" ends the program, box and all.
    ::PostMessageW(program.shell_window(), WM_COMMAND, MAKEWPARAM(kTrayCommandBase + 1, 0), 0);
    const auto result = program.result();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, 0);
    EXPECT_FALSE(message_box_text());
  }
}

// Asks shell for window "main" whenever the loop's thread takes a message that closes box
// (the close, and the cancel a dialog posts itself for it): the request lands while the box is
// going, behind the message that ends its loop.
struct AskWhileTheBoxCloses {
  static inline WindowsShell* shell = nullptr;
  static inline HWND box = nullptr;
  static inline int asked = 0;

  static LRESULT CALLBACK hook(int code, WPARAM removed, LPARAM lparam) {
    const auto* message = reinterpret_cast<const MSG*>(lparam);
    if (code == HC_ACTION && removed == PM_REMOVE && message->hwnd == box &&
        (message->message == WM_CLOSE || message->message == WM_COMMAND)) {
      shell->explain_missing_window("main");
      ++asked;
    }
    return ::CallNextHookEx(nullptr, code, removed, lparam);
  }
};

// The quit closes the box that says why there is no window, and a show asked for as it closes
// (a second start, the tray) opens no other: the program ends without anyone pressing OK.
TEST(WebViewShell, AQuitClosesTheBoxAndAShowAskedAsItClosesOpensNoOther) {
  Program program({.runtime = false});
  ASSERT_TRUE(eventually([] { return message_box_text().has_value(); }, kLimit));
  AskWhileTheBoxCloses::shell = &program.shell();
  AskWhileTheBoxCloses::box = ::FindWindowW(L"#32770", L"Quorvex");
  const HHOOK hook = program.on_ui([] {
    return ::SetWindowsHookExW(WH_GETMESSAGE, AskWhileTheBoxCloses::hook, nullptr,
                               ::GetCurrentThreadId());
  });
  ASSERT_TRUE(hook);
  program.shell().exit(0);
  auto result = program.result(kLimit);
  if (!result) {
    ADD_FAILURE() << "the program waits on a message box after its quit (" << message_boxes()
                  << " open)";
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!result && std::chrono::steady_clock::now() < deadline) {
      for (HWND box = nullptr; (box = ::FindWindowExW(nullptr, box, L"#32770", L"Quorvex"));)
        ::PostMessageW(box, WM_CLOSE, 0, 0);
      result = program.result(100ms);
    }
  }
  ::UnhookWindowsHookEx(hook);
  ASSERT_TRUE(result) << "the boxes could not be closed";
  EXPECT_GT(AskWhileTheBoxCloses::asked, 0) << "the box closed unseen";
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, 0);
  EXPECT_EQ(message_boxes(), 0);
}

TEST(WebViewShell, AnOlderRuntimeLacksOptionalInterfacesAndStillShowsThePages) {
  Program program({.modes = "old-runtime"});
  ASSERT_TRUE(program.wait_for_windows()) << program.log_text();
  EXPECT_TRUE(program.logged("window main: this runtime has no ICoreWebView2Settings3"));
  EXPECT_TRUE(program.logged("window float: this runtime has no ICoreWebView2Controller2"));
  EXPECT_TRUE(Program::fake().unexpected().empty());
}

// A document numbers its requests from 1: an answer to the one before a reload must not
// settle a request of the new one, whether the old one asked before the reload started or
// after, while the new one was on its way. A runtime that does not say when a document starts
// still keeps apart what was asked before the reload.
TEST(WebViewShell, AnAnswerGoesOnlyToTheDocumentThatAsked) {
  struct Case {
    std::string_view name;
    std::optional<std::string> modes;
    bool asked_as_the_reload_starts;
  };
  const Case kCases[] = {
      {"asked before the reload", std::nullopt, false},
      {"asked as the reload starts, before the new document", std::nullopt, true},
      {"a runtime without ContentLoading", "no-content-loading", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Program program({.modes = c.modes});
    ASSERT_TRUE(program.wait_for_windows()) << program.log_text();
    const int view = program.view("main")->id;
    const FakeWebView2 fake = Program::fake();
    const auto ask_later = [&] {
      ASSERT_TRUE(program.send("main", {{"id", 1}, {"kind", "command"}, {"name", "later"}}));
      ASSERT_TRUE(eventually([&] { return program.held() == 1; }));
    };
    if (!c.asked_as_the_reload_starts) {
      ASSERT_NO_FATAL_FAILURE(ask_later());
    }
    // The response is slow: the old document stays until it comes.
    program.on_ui([&] { return fake.hold_navigations(view, true); });
    ASSERT_EQ(program.on_ui([&] {
      return fake.navigation_request(view, "https://quorvex.invalid/shell.html");
    }),
              false);
    if (c.asked_as_the_reload_starts) {
      ASSERT_NO_FATAL_FAILURE(ask_later());
    }
    ASSERT_TRUE(program.on_ui([&] { return fake.hold_navigations(view, false); }));
    ASSERT_TRUE(program.send(
        "main", {{"id", 1}, {"kind", "command"}, {"name", "echo"}, {"args", {{"text", "new"}}}}));
    ASSERT_TRUE(program.reply("main", 1));
    program.release("old");
    // Two trips through the loop: the late answer would have been posted by then.
    program.on_ui([] { return true; });
    program.on_ui([] { return true; });
    std::vector<json> answers;
    for (const json& m : program.posted("main")) {
      if (m.is_object() && m.value("id", -1) == 1) answers.push_back(m);
    }
    ASSERT_EQ(answers.size(), 1u) << json(answers).dump();
    EXPECT_EQ(answers[0].value("value", ""), "new");
    EXPECT_EQ(program.logged("window main: add_ContentLoading failed (HRESULT 0x80004001)"),
              c.modes.has_value())
        << program.log_text();
  }
}

// Whether the page API reached a document is told by that document's own requests: one the
// old document sent as the reload started does not hide that the new one never asks.
TEST(WebViewShell, ANewDocumentThatNeverAsksIsLoggedThoughTheOldOneAskedAsItWent) {
  Program program;
  ASSERT_TRUE(program.wait_for_windows()) << program.log_text();
  const auto silent = [&] {
    return std::ranges::count_if(program.log(), [](const std::string& line) {
      return line.starts_with("window main: its page sent no request");
    });
  };
  // The first document never asks either (the fake runs no script).
  ASSERT_TRUE(eventually([&] { return silent() == 1; }, kLimit)) << program.log_text();
  const int view = program.view("main")->id;
  const FakeWebView2 fake = Program::fake();
  program.on_ui([&] { return fake.hold_navigations(view, true); });
  ASSERT_EQ(program.on_ui([&] {
    return fake.navigation_request(view, "https://quorvex.invalid/shell.html");
  }),
            false);
  ASSERT_TRUE(program.send("main", {{"id", 1}, {"kind", "command"}, {"name", "yes"}}));
  ASSERT_TRUE(program.reply("main", 1));
  ASSERT_TRUE(program.on_ui([&] { return fake.hold_navigations(view, false); }));
  EXPECT_TRUE(eventually([&] { return silent() == 2; }, 5s)) << program.log_text();
}

// After the browser process failed, an environment that cannot be made at once is tried again
// with longer pauses; the windows come back once it can, and are given up only after the tries.
TEST(WebViewShell, TheEnvironmentIsMadeAgainAfterACrashWithGrowingPausesBeforeGivingUp) {
  for (const bool recovers : {true, false}) {
    SCOPED_TRACE(recovers ? "the runtime recovers" : "the runtime stays broken");
    // Recovering, it has time enough for a busy machine to see the first tries fail.
    ProgramSetup setup;
    if (recovers) setup.timings.environment_remakes = 10;
    Program program(setup);
    ASSERT_TRUE(program.wait_for_windows()) << program.log_text();
    const auto main = *program.view("main");
    const auto floating = *program.view("float");
    std::optional<test::ScopedEnv> broken;
    broken.emplace("QX_FAKE_WEBVIEW2", "callback-error");
    program.on_ui([&] { return Program::fake().process_failed(main.id, 0); });
    program.on_ui([&] { return Program::fake().process_failed(floating.id, 0); });
    const auto pause = [](int n) { return (test_timings().rebuild_delay * (1 << n)).count(); };
    ASSERT_TRUE(eventually(
        [&] { return program.logged(fmt::format("trying again in {} ms", pause(1))); }, kLimit))
        << program.log_text();
    EXPECT_TRUE(program.logged(fmt::format(
        "windows: the web-view environment could not be made again (the web-view environment "
        "failed (HRESULT 0x8007139F)); trying again in {} ms",
        pause(1))))
        << program.log_text();
    if (recovers) {
      broken.reset();
      ASSERT_TRUE(eventually([&] {
        const auto now = program.view("main");
        return now && now->id != main.id && program.shell().has_window("main");
      })) << program.log_text();
      EXPECT_TRUE(program.shell().has_window("float"));
      EXPECT_FALSE(program.logged("no window can be shown"));
      continue;
    }
    ASSERT_TRUE(
        eventually([&] { return program.logged("windows: no window can be shown"); }, kLimit))
        << program.log_text();
    EXPECT_EQ(std::ranges::count_if(
                  program.log(),
                  [](const std::string& l) { return l.find("trying again in") != l.npos; }),
              test_timings().environment_remakes - 1);
    // The main window the user saw went: a box says why.
    EXPECT_TRUE(eventually([] { return message_box_text().has_value(); }, kLimit));
  }
}

// The floating window is placed by the size it has on the monitor it goes to, not by the one
// it had on a monitor of another DPI.
TEST(WebViewShell, TheFloatingWindowIsPlacedByItsSizeOnTheMonitorItGoesTo) {
  Program program;
  ASSERT_TRUE(program.wait_for_windows()) << program.log_text();
  const HWND floating = program.view("float")->parent;
  // It was last on a monitor of 144 DPI, where it is half as large again.
  program.on_ui([&] {
    RECT suggested{0, 0, 504, 372};
    return ::SendMessageW(floating, WM_DPICHANGED, MAKEWPARAM(144, 144),
                          reinterpret_cast<LPARAM>(&suggested));
  });
  ASSERT_EQ(program.shell().outer_size("float"), (WindowSize{504, 372}));
  // The main window goes to the tray on this display's one monitor, of 96 DPI.
  ASSERT_TRUE(program.shell().hide("main"));
  const auto area = program.shell().monitor_work_area("main");
  ASSERT_TRUE(area && *area);
  shell::SharedSettings settings(core::default_settings({"test-pc", "windows", 1280, 800}));
  bool shown = false;
  shell::float_window_pass(program.shell(), settings, shown);
  ASSERT_TRUE(shown);
  const auto placed = [&] {
    const RECT r = window_rect(floating);
    EXPECT_EQ(r.right - r.left, 336);
    EXPECT_EQ(r.bottom - r.top, 248);
    EXPECT_EQ(r.right, (*area)->x + (*area)->width - shell::kFloatMargin);
    EXPECT_EQ(r.bottom, (*area)->y + (*area)->height - shell::kFloatMargin);
  };
  placed();
  // The system's word of the new DPI, which comes once the window is there, leaves it so.
  program.on_ui([&] {
    RECT suggested{10, 10, 346, 258};
    return ::SendMessageW(floating, WM_DPICHANGED, MAKEWPARAM(96, 96),
                          reinterpret_cast<LPARAM>(&suggested));
  });
  placed();
}

}  // namespace
}  // namespace qx::platform
