// Quitting: what runs when the user quits must neither hold the exit nor outlive what it uses.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/settings_json.h"
#include "shell/command_jobs.h"
#include "shell/shell_fixture.h"
#include "shell/single_instance.h"
#include "support/latch.h"

namespace qx::shell {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::ShellFixture;

// Quit must wait for a page command that is still running. Hiding the command inside
// own_executable lets the test choose quit while save_settings has not returned, and then check
// that the loop stays up until the command ends.
TEST(Quit, APageCallThatRunsIsFinishedBeforeTheLoopReturnsAndNoneFollows) {
  ShellFixture fx;
  fx.write_settings(testing::paired_settings());
  // save_settings asks for the executable's path last, after it restarted the engine: holding
  // it there keeps an inline command running while the user quits.
  std::atomic<bool> hold{false};
  std::promise<void> entered;
  test::Latch release(1);
  fx.updater->own_executable = [&]() -> std::expected<std::filesystem::path, std::string> {
    // exchange clears the flag, so only the first call after `hold` is set blocks. Any later call
    // returns the path at once.
    if (hold.exchange(false)) {
      entered.set_value();
      release.wait();
    }
    return fx.executable;
  };
  // The test sets `hold` only after run() has returned, so calls made during setup never block.
  fx.run();
  // The stored settings, serialized unchanged, give save_settings a valid payload without changing
  // anything.
  const std::string document = core::to_pretty_json(core::settings_to_json(fx.stored_settings()));
  hold = true;
  auto saving = std::async(std::launch::async, [&] {
    return fx.invoke("save_settings", nlohmann::json{{"settings", document}}.dump());
  });
  // Waiting for `entered` makes sure quit is chosen while the command is inside the hook, not
  // before it has started.
  entered.get_future().wait();
  fx.shell->choose_tray_item("quit");
  // A false result here means the loop did not return within the 200 ms window.
  EXPECT_FALSE(eventually([&] { return fx.loop_returned(); }, 200ms))
      << "the loop handed over while a page call was running";
  release.count_down();
  EXPECT_TRUE(eventually([&] { return fx.loop_returned(); }));
  // The held call itself still succeeds, even though quit was chosen while it ran.
  EXPECT_TRUE(saving.get().has_value());

  // Once the loop has returned, a new command is refused with the fixed quitting text.
  const auto late = fx.invoke("get_settings");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the program is quitting");
}

TEST(Quit, AKnockAfterTheQuitLeavesTheWindowsAlone) {
  // As in the program, the listener outlives the application.
  auto listener = InstanceListener::bind(0, {10ms});
  ASSERT_TRUE(listener);
  ShellFixture fx;
  fx.write_settings(testing::paired_settings());
  fx.app->services.instance = listener->get();
  fx.run();
  (void)fx.shell->hide("main");
  fx.quit_from_tray();
  EXPECT_TRUE(fx.app->quit());
  // The listener outlives the shell in the program: its show action is gone by now.
  knock_running_instance((*listener)->port());
  // Waiting until the knock is counted makes sure it was handled before the window's visibility is
  // checked.
  ASSERT_TRUE(eventually([&] { return (*listener)->knocks() == 1; }));
  EXPECT_FALSE(fx.shell->window("main")->visible);
}

TEST(Quit, AnUpdateDownloadIsAbandonedWithoutStartingTheHelper) {
  ShellFixture fx;
  fx.write_settings(testing::paired_settings());
  const nlohmann::json manifest = {{"version", "9.0.0"},
                                   {"packages",
                                    {{"windows",
                                      {{"url", "https://127.0.0.1/Quorvex-9.0.0.exe"},
                                       {"sha256", std::string(64, 'a')},
                                       {"size", 1000}}}}}};
  std::atomic<bool> downloading{false};
  // A fetch without "-o" is answered with the manifest. A call with "-o" is the download.
  fx.runner.set_script([&](const platform::ProcessRequest& request)
                           -> std::expected<platform::ProcessResult, platform::ProcessError> {
    if (std::ranges::find(request.args, "-o") == request.args.end()) {
      return platform::ProcessResult{platform::ProcessEnd::Exited, 0, 0, manifest.dump(), ""};
    }
    // A download that lasts until it is stopped (or a generous limit when it never is).
    downloading = true;
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    // The predicate is always false, so only a stop request or the 30 s limit ends the wait.
    wake.wait_for(lock, request.stop, 30s, [] { return false; });
    return platform::ProcessResult{platform::ProcessEnd::Stopped};
  });
  fx.run();
  ASSERT_TRUE(fx.invoke("install_update"));
  ASSERT_TRUE(eventually([&] { return downloading.load(); }));

  const auto start = std::chrono::steady_clock::now();
  fx.quit_from_tray();
  EXPECT_TRUE(fx.app->quit());
  // Quit returning within 1 s shows the stop request reached the download instead of waiting out
  // its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(fx.runner.detached().empty()) << "the helper was started";
  EXPECT_NE(fx.log_text().find("update install abandoned: the program is quitting"),
            std::string::npos);
}

// The default bound is 256. Here it is 3, so a fourth start is refused.
TEST(CommandJobs, RunAtOnceUpToTheirBoundAndStopOnTheQuitSignal) {
  EXPECT_EQ(ShellTimings{}.job_limit, 256u);
  std::stop_source quit;
  CommandJobs jobs(3, quit.get_token());
  test::Latch all_in(3);
  for (int i = 0; i < 3; ++i) {
    // Each job blocks on its own stop token, which the quit source drives.
    ASSERT_TRUE(jobs.start([&](std::stop_token stop) {
      all_in.count_down();
      std::mutex mu;
      std::condition_variable_any wake;
      std::unique_lock lock(mu);
      wake.wait_for(lock, stop, 30s, [] { return false; });
    }));
  }
  all_in.wait();  // three at once
  EXPECT_FALSE(jobs.start([](std::stop_token) {})) << "a fourth is over the bound";
  EXPECT_EQ(jobs.running(), 3u);
  // wait_idle(10ms) is false while all three jobs are still blocked.
  EXPECT_FALSE(jobs.wait_idle(10ms));
  quit.request_stop();
  EXPECT_TRUE(jobs.wait_idle(10s));
  std::promise<void> ran;
  // After the quit signal has drained the jobs, a new start is still accepted and its job runs.
  EXPECT_TRUE(jobs.start([&](std::stop_token) { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace qx::shell
