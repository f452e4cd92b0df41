#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/engine_log.h"
#include "core/private_file.h"
#include "core/settings_store.h"
#include "shell/app_setup.h"
#include "shell/float_window.h"
#include "shell/shell_fixture.h"
#include "shell/single_instance.h"
#include "shell/window_handlers.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include "support/netns.h"
#endif

namespace qx::shell {
namespace {

using platform::TrayIconEvent;
using platform::WindowSize;
using platform::WorkArea;
using testing::eventually;
using testing::ShellFixture;

TEST(MainWindowClose, HidesUnlessCloseBehaviorIsExactlyQuitWhichEndsTheProgram) {
  for (const std::string behavior : {"tray", "Quit", "", "quit"}) {
    SCOPED_TRACE(behavior);
    ShellFixture fx;
    core::Settings settings = testing::paired_settings();
    settings.general.close_behavior = behavior;
    fx.write_settings(settings);
    fx.run();
    fx.shell->request_close("main");
    if (behavior == "quit") {
      EXPECT_FALSE(fx.shell->has_window("main"));
      EXPECT_EQ(fx.shell->exit_code(), 0) << "ends as the tray's quit does";
      EXPECT_TRUE(eventually([&] { return fx.loop_returned(); }));
    } else {
      ASSERT_TRUE(fx.shell->has_window("main"));
      EXPECT_FALSE(fx.shell->window("main")->visible);
      EXPECT_EQ(fx.shell->exit_code(), std::nullopt);
    }
  }
}

// The floating window exists for the whole run: a close hides it, and the loop shows it
// again the next time the main window goes out of sight.
TEST(FloatWindow, AClosedOneComesBack) {
  ShellFixture fx;
  fx.write_settings(testing::paired_settings());
  fx.run();
  const auto float_visible = [&] { return fx.shell->window("float")->visible; };
  fx.shell->minimize("main");
  ASSERT_TRUE(eventually(float_visible));
  fx.shell->request_close("float");
  ASSERT_TRUE(fx.shell->has_window("float"));
  EXPECT_FALSE(float_visible());

  fx.shell->choose_tray_item("show");
  // Shown by hand, the floating window is hidden again once the loop has seen the main window
  // back: then the main window goes out of sight again.
  (void)fx.shell->show("float");
  ASSERT_TRUE(eventually([&] { return !float_visible(); }));
  fx.shell->minimize("main");
  EXPECT_TRUE(eventually(float_visible));
}

TEST(Tray, BuiltWithItsMenuAndBringsTheWindowBack) {
  ShellFixture fx;
  fx.write_settings(testing::paired_settings());
  fx.run();
  EXPECT_EQ(fx.shell->tray_tooltip(), "Quorvex");
  EXPECT_EQ(fx.shell->tray_item(0)->text, "显示 Quorvex");
  EXPECT_EQ(fx.shell->tray_item(1)->id, "quit");

  fx.shell->minimize("main");
  (void)fx.shell->hide("main");
  fx.shell->click_tray(TrayIconEvent::Move);
  EXPECT_FALSE(fx.shell->window("main")->visible);
  fx.shell->choose_tray_item("show");
  const auto main = fx.shell->window("main");
  EXPECT_TRUE(main->visible && !main->minimized && main->focused);

  (void)fx.shell->hide("main");
  fx.shell->click_tray(TrayIconEvent::Click);
  EXPECT_TRUE(fx.shell->window("main")->visible);

  fx.shell->choose_tray_item("quit");
  EXPECT_EQ(fx.shell->exit_code(), 0);
}

// A shell that records what it was asked to explain to the user.
class ExplainingShell : public platform::HeadlessShell {
 public:
  using HeadlessShell::HeadlessShell;
  void explain_missing_window(std::string_view label) override { explained.emplace_back(label); }
  std::vector<std::string> explained;
};

TEST(Tray, ShowWithoutAMainWindowHasTheShellSayWhy) {
  platform::ShellConfig config;
  config.windows = {platform::WindowSpec{.label = "main", .visible = false}};
  ExplainingShell shell(config);
  on_tray_menu_event(shell, "show");
  on_tray_icon_event(shell, TrayIconEvent::Click);
  show_main_window(shell);
  EXPECT_TRUE(shell.explained.empty()) << "the window is there: it is shown";
  EXPECT_TRUE(shell.window("main")->visible);

  // The tray's "show", a left click on the icon and a second start (the show sequence) each
  // say why; the right click, which opens the menu, does not put a box in its way.
  ExplainingShell bare{platform::ShellConfig{}};
  on_tray_menu_event(bare, "show");
  on_tray_icon_event(bare, TrayIconEvent::MenuClick);
  on_tray_icon_event(bare, TrayIconEvent::Click);
  show_main_window(bare);
  EXPECT_EQ(bare.explained, (std::vector<std::string>{"main", "main", "main"}));
}

TEST(FloatWindow, FollowsTheMainWindowAndTheSwitch) {
  platform::HeadlessShell shell(platform::ShellConfig{
      .windows = {{.label = "main", .width = 880, .height = 640},
                  {.label = "float", .width = 336, .height = 248, .visible = false}}});
  SharedSettings settings(testing::paired_settings());
  bool shown = false;

  float_window_pass(shell, settings, shown);
  EXPECT_FALSE(shown);

  shell.set_monitor("main", WorkArea{1920, 0, 2560, 1400});
  shell.minimize("main");
  float_window_pass(shell, settings, shown);
  EXPECT_TRUE(shown);
  auto floating = shell.window("float");
  EXPECT_TRUE(floating->visible);
  EXPECT_EQ(floating->position,
            (platform::WindowPosition{1920 + 2560 - 336 - 16, 1400 - 248 - 16}));

  settings.value.appearance.float_window = false;
  float_window_pass(shell, settings, shown);
  EXPECT_FALSE(shell.window("float")->visible);

  settings.value.appearance.float_window = true;
  (void)shell.unminimize("main");
  (void)shell.hide("main");
  shell.set_monitor("main", std::nullopt);
  float_window_pass(shell, settings, shown);
  EXPECT_EQ(shell.window("float")->position,
            (platform::WindowPosition{1920 - 336 - 16, 1040 - 248 - 16}))
      << "without the main window's monitor the primary one is used";

  (void)shell.show("main");
  float_window_pass(shell, settings, shown);
  EXPECT_FALSE(shell.window("float")->visible);
}

// A shell that counts trips to its event loop and the window operations made outside one.
class HopCountingShell : public platform::HeadlessShell {
 public:
  using HeadlessShell::HeadlessShell;
  int hops = 0;
  int outside = 0;
  void call_on_ui(const std::function<void()>& f) override {
    ++hops;
    inside_ = true;
    f();
    inside_ = false;
  }
  bool has_window(std::string_view label) override {
    note();
    return HeadlessShell::has_window(label);
  }
  platform::ShellResult<bool> is_minimized(std::string_view label) override {
    note();
    return HeadlessShell::is_minimized(label);
  }
  platform::ShellResult<bool> is_visible(std::string_view label) override {
    note();
    return HeadlessShell::is_visible(label);
  }
  platform::ShellResult<void> show(std::string_view label) override {
    note();
    return HeadlessShell::show(label);
  }
  platform::ShellResult<void> hide(std::string_view label) override {
    note();
    return HeadlessShell::hide(label);
  }

 private:
  void note() { outside += inside_ ? 0 : 1; }
  bool inside_ = false;
};

// Each pass, whatever it decides, goes to the event loop once: the questions and the showing
// and hiding all happen inside that one trip.
TEST(FloatWindow, EachPassIsOneTripToTheEventLoop) {
  HopCountingShell shell(platform::ShellConfig{
      .windows = {{.label = "main", .width = 880, .height = 640},
                  {.label = "float", .width = 336, .height = 248, .visible = false}}});
  SharedSettings settings(testing::paired_settings());
  bool shown = false;
  float_window_pass(shell, settings, shown);  // nothing to do
  (void)shell.HeadlessShell::hide("main");
  float_window_pass(shell, settings, shown);  // shows the floating window
  EXPECT_TRUE(shown);
  (void)shell.HeadlessShell::show("main");
  float_window_pass(shell, settings, shown);  // hides it
  EXPECT_FALSE(shown);
  EXPECT_EQ(shell.hops, 3);
  EXPECT_EQ(shell.outside, 0);
}

TEST(FloatWindow, NeverPlacedOffTheWorkArea) {
  EXPECT_EQ(float_window_position(WorkArea{100, 50, 300, 200}, WindowSize{400, 300}),
            (platform::WindowPosition{100, 50}));
}

TEST(FloatWindow, LoopShowsItWhileTheProgramRuns) {
  ShellFixture fx;
  fx.write_settings(testing::paired_settings());
  fx.run();
  fx.shell->minimize("main");
  EXPECT_TRUE(testing::eventually([&] { return fx.shell->window("float")->visible; }));
}

TEST(SingleInstance, SecondStartKnocksAndTheFirstShowsItsWindow) {
  // As in the program, the listener outlives the application.
  auto listener = InstanceListener::bind(0, {std::chrono::milliseconds(10)});
  ASSERT_TRUE(listener);
  ShellFixture fx;
  fx.write_settings(testing::paired_settings());
  const std::uint16_t port = (*listener)->port();
  fx.app->services.instance = listener->get();

  // A knock before setup only closes the connection.
  knock_running_instance(port);
  ASSERT_TRUE(testing::eventually([&] { return (*listener)->knocks() == 1; }));

  fx.run();
  (void)fx.shell->hide("main");
  fx.shell->minimize("main");
  EXPECT_FALSE(InstanceListener::bind(port)) << "the port is held";
  knock_running_instance(port);
  EXPECT_TRUE(testing::eventually([&] {
    const auto main = fx.shell->window("main");
    return main->visible && !main->minimized && main->focused;
  }));
}

// A start that ends at a taken port says why, on standard error and in the log.
TEST(SingleInstance, AStartThatEndsAtATakenPortSaysWhy) {
  test::TempDir dir;
  auto holder = InstanceListener::bind(0);
  ASSERT_TRUE(holder);
  const std::uint16_t port = (*holder)->port();
  auto second = InstanceListener::bind(port);
  ASSERT_FALSE(second);
  ::testing::internal::CaptureStderr();
  report_instance_port_taken(dir.path(), port, second.error());
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string expected = fmt::format("quorvex stops: 127.0.0.1:{} is taken", port);
  EXPECT_NE(said.find(expected), std::string::npos) << said;
  EXPECT_NE(core::read_text_file(core::engine_log_path(dir.path())).value_or("").find(expected),
            std::string::npos);
}

// The listener sleeps until a knock: dropping it must end its wait without one, also where no
// knock could get through (no loopback, as where the network is not up).
TEST(SingleInstance, DroppingTheListenerEndsItsWaitAtOnce) {
  auto listener = InstanceListener::bind(0);
  ASSERT_TRUE(listener);
  knock_running_instance((*listener)->port());
  ASSERT_TRUE(testing::eventually([&] { return (*listener)->knocks() == 1; }));
  listener->reset();  // returns once the thread has ended
#ifndef _WIN32
  const pid_t child = test::fork_into_private_netns(test::Loopback::Down, [] {
    auto unreachable = InstanceListener::bind(0);
    if (!unreachable || !testing::eventually(test::other_threads_asleep)) return 3;
    unreachable->reset();
    return 0;
  });
  ASSERT_GT(child, 0);
  const std::optional<int> code = test::wait_child(child, std::chrono::seconds(30));
  if (code == test::kNoNetns) GTEST_SKIP() << "no private network namespace (needs root)";
  EXPECT_EQ(code, 0) << "nullopt: the listener was still waiting 30 s after it was dropped";
#endif
}

TEST(Setup, FirstStartWritesTheSettingsAndAppliesAutostart) {
  ShellFixture fx;
  fx.run();
  EXPECT_TRUE(std::filesystem::exists(fx.config / "settings.json"));
  EXPECT_TRUE(std::filesystem::exists(fx.autostart->file())) << "autostart is on by default";
  EXPECT_TRUE(fx.app->state().discovery.with([](auto& slot) { return slot.has_value(); }))
      << "discovery is on by default";
  EXPECT_NE(fx.engine_shared(), nullptr);
}

TEST(Setup, AStartRemovesHelperCopiesOfEarlierUpdates) {
  ShellFixture fx;
  const auto updates = fx.config / "updates";
  std::filesystem::create_directories(updates);
  for (const char* name : {"qx-helper-4242.exe", "qx-helper-x.exe", "Quorvex-0.3.0.exe"})
    ASSERT_TRUE(core::write_text_file(updates / name, "MZ"));
  fx.run();
  EXPECT_FALSE(std::filesystem::exists(updates / "qx-helper-4242.exe"));
  EXPECT_TRUE(std::filesystem::exists(updates / "qx-helper-x.exe"));
  EXPECT_TRUE(std::filesystem::exists(updates / "Quorvex-0.3.0.exe"));
}

// A settings file that cannot be read is left as it is at start, and the start says why.
TEST(Setup, AStartNeverWritesOverASettingsFileItCannotRead) {
  ShellFixture fx;
  std::filesystem::create_directories(fx.config / "settings.json");
  ::testing::internal::CaptureStderr();
  fx.run();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::is_directory(fx.config / "settings.json"));
  EXPECT_NE(said.find("could not be read"), std::string::npos) << said;
}

TEST(Setup, FallbackTrayIconIsOneGreen) {
  const platform::RgbaImage icon = fallback_tray_icon();
  ASSERT_EQ(icon.pixels.size(), 32u * 32u * 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(icon.pixels.end() - 4, icon.pixels.end()),
            (std::vector<std::uint8_t>{7, 193, 96, 255}));
}

}  // namespace
}  // namespace qx::shell
