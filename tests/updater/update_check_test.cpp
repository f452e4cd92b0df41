/*
 * Tests the update check end to end, and the periodic check loop. CheckWithService runs real curl
 * through PosixProcessRunner against a local fake HTTP service, which serves both the primary and
 * the fallback manifest address. The loop tests use the scripted runner and a recording sink. They
 * end the loop through a stop token once the auto-update switch has been read a set number of
 * times.
 */
#include "updater/update_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

#include "fakes/fake_update_service.h"
#include "platform/fake/scripted_process_runner.h"
#include "platform/linux/posix_process_runner.h"
#include "updater_test_support.h"

namespace qx::updater {
namespace {

using platform::ProcessRequest;
using platform::ProcessResult;
using platform::fake::ScriptedProcessRunner;
using testing::RecordingSink;
using testing::UpdaterFixture;

constexpr std::string_view kManifestPath = "/releases/quorvex-latest.json";

class CheckWithService : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the service and runner exist before the fixture
  // takes the runner by reference.
  CheckWithService() : fixture(runner) {
    // The primary is the manifest path under "/primary" and the fallback is the bare path, so each
    // test can serve the two separately.
    fixture.context.manifest_urls = {service.url("/primary" + std::string(kManifestPath)),
                                     service.url(kManifestPath)};
  }

  qx::testing::FakeUpdateService service;
  platform::PosixProcessRunner runner;
  UpdaterFixture fixture;
};

TEST_F(CheckWithService, UsesTheFallbackWhenThePrimaryFails) {
  // curl's -f turns the 503 into a failure, so the check falls back to the 0.3.1 manifest.
  service.put("/primary" + std::string(kManifestPath), "down for maintenance", 503);
  service.put(kManifestPath,
              testing::manifest_text("0.3.1", "pkg", {{"windows", "https://x/Quorvex.exe"}}));
  const auto reply = check_update(fixture.context);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const auto document = core::parse_json(*reply);
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(core::json_get_string_or(*document, "state", ""), "available");
  EXPECT_EQ(core::json_get_string_or(*document, "latest", ""), "0.3.1");
  EXPECT_EQ(core::json_get_string_or(*document, "filename", ""), "Quorvex.exe");
}

TEST_F(CheckWithService, RefusesARedirectToPlainHttp) {
  // A manifest reached over https must not be swapped for one that travels unencrypted.
  service.put({{"path", "/primary" + std::string(kManifestPath)},
               {"status", 302},
               {"location", service.url("/elsewhere.json")}});
  service.put("/elsewhere.json",
              testing::manifest_text("0.3.1", "pkg", {{"windows", "https://x/q.exe"}}));
  // Without a fallback, the refused redirect cannot be hidden by a second successful fetch.
  fixture.context.manifest_urls.pop_back();
  const auto reply = check_update(fixture.context);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "连不上更新服务器，请检查网络后重试");
  // Only the primary was requested, which shows curl never followed the redirect to
  // /elsewhere.json.
  EXPECT_EQ(service.requested_paths(),
            std::vector<std::string>{"/primary" + std::string(kManifestPath)});
}

// Runs the periodic check until it has made `rounds` checks of the switch.
void run_rounds(UpdaterFixture& fixture, RecordingSink& sink, bool enabled, int rounds) {
  std::stop_source stop;
  std::atomic<int> asked{0};
  // Each read of the switch is one round, and the read at number `rounds` requests the stop. That
  // read still returns `enabled`, and the tests expect its check to run: three rounds give three
  // curl runs.
  const std::function<bool()> auto_update = [&] {
    if (++asked >= rounds) stop.request_stop();
    return enabled;
  };
  // The jthread joins at the end of the function, so run_rounds returns only after the loop has
  // ended. The loop watches `stop`, not the thread's own token.
  std::jthread loop([&](std::stop_token) {
    update_check_loop(fixture.context, auto_update, sink, stop.get_token());
  });
}

// A newer version is announced on every round and the same version never is. With the switch off,
// curl never runs. The single scripted answer serves all three runs.
TEST(UpdateCheckLoop, AnnouncesOnlyNewerVersionsWhileSwitchedOn) {
  struct Case {
    std::string_view name;
    bool enabled;
    std::string version;
    std::size_t announcements;
  };
  const Case cases[] = {
      {"newer", true, "0.3.0", 3},
      {"same", true, "0.2.15", 0},
      {"switched off", false, "0.3.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProcessRunner runner;
    ProcessResult result;
    result.out = testing::manifest_text(c.version, "p", {{"windows", "https://x/q.exe"}});
    runner.answer(result);
    UpdaterFixture fixture(runner);
    RecordingSink sink;
    run_rounds(fixture, sink, c.enabled, 3);
    EXPECT_EQ(runner.runs().size(), c.enabled ? 3u : 0u);
    const auto events = sink.events();
    ASSERT_EQ(events.size(), c.announcements);
    for (const auto& event : events) {
      EXPECT_EQ(event.name, "update-available");
      EXPECT_EQ(core::json_get_string_or(event.payload, "latest", ""), c.version);
    }
  }
}

TEST(UpdateCheckLoop, DropsFailuresAndEndsWhenAskedDuringItsWait) {
  ScriptedProcessRunner runner;
  // A failing curl exit on every round; failed checks must emit no event.
  runner.answer(ProcessResult{platform::ProcessEnd::Exited, 6});
  UpdaterFixture fixture(runner);
  RecordingSink sink;
  run_rounds(fixture, sink, true, 2);
  EXPECT_TRUE(sink.events().empty());

  // With the real interval the first round is hours away; stopping must not wait for it.
  fixture.context.timings.check_interval = std::chrono::hours(6);
  std::jthread loop([&](std::stop_token stop) {
    update_check_loop(
        fixture.context, [] { return true; }, sink, stop);
  });
  // Stopping right after the start must end the loop during its wait; otherwise join would block
  // for the full six hours.
  loop.request_stop();
  loop.join();
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace qx::updater
