/*
 * Pins the context's defaults: the running version, the curl program, two distinct https manifest
 * addresses ending in the same path, and every timing. It also checks that updates live in
 * "updates" under the configuration folder and that the running executable resolves to an absolute
 * path.
 */
#include "updater/updater_context.h"

#include <gtest/gtest.h>

#include "platform/fake/scripted_process_runner.h"

namespace qx::updater {
namespace {

using namespace std::chrono_literals;

TEST(UpdaterContext, DefaultsAreTheDocumentedValues) {
  platform::fake::ScriptedProcessRunner runner;
  const UpdaterContext context("/cfg", runner);
  EXPECT_EQ(kRunningVersion, "0.2.15");
  EXPECT_EQ(context.curl_program, "curl");
  ASSERT_EQ(context.manifest_urls.size(), 2u);
  for (const auto& url : context.manifest_urls) {
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with("/releases/quorvex-latest.json")) << url;
  }
  EXPECT_NE(context.manifest_urls[0], context.manifest_urls[1]);

  const UpdaterTimings& t = context.timings;
  EXPECT_EQ(t.check_interval, 6h);
  EXPECT_EQ(t.progress_poll, 40ms);
  EXPECT_EQ(t.progress_interval, 150ms);
  EXPECT_EQ(t.exit_delay, 400ms);
  EXPECT_EQ(t.writable_poll, 200ms);
  EXPECT_EQ(t.writable_limit, 120s);
  // The process bounds leave room beyond curl's own transfer limits of 10 s and 600 s.
  EXPECT_GT(t.manifest_process_bound, 10s);
  EXPECT_GT(t.download_process_bound, 600s);

  EXPECT_EQ(updates_dir("/cfg"), std::filesystem::path("/cfg/updates"));
  const auto self = context.own_executable();
  // Resolving the executable can fail, so the error text is printed when it does.
  ASSERT_TRUE(self.has_value()) << self.error();
  EXPECT_TRUE(self->is_absolute());
}

}  // namespace
}  // namespace qx::updater
