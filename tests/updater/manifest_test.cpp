/*
 * Tests the updater's manifest handling. parse_update_manifest turns JSON text into a version and
 * an ordered list of per-platform packages, or into a user-facing error string. is_newer_version
 * compares version text with the running version. fetch_update_manifest runs curl over the
 * context's manifest addresses. The update-check result turns a parsed manifest into the document
 * the pages read. The fetch tests script a fake process runner with canned results and then
 * inspect the runs it recorded.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fake/scripted_process_runner.h"
#include "updater/update_check.h"
#include "updater_test_support.h"

namespace qx::updater {
namespace {

using platform::ProcessError;
using platform::ProcessErrorKind;
using platform::ProcessRequest;
using platform::ProcessResult;
using platform::fake::ScriptedProcessRunner;
using testing::UpdaterFixture;

// Sixty-four hex characters, the shape of a SHA-256 digest, so the digest check passes and the
// field a case breaks is its only fault.
const std::string kDigest(64, 'a');

// Wraps the given member text as the windows package, beside a valid mac package, so each case
// changes one windows field. For example, package(sha + ", \"size\": 1") yields a windows package
// with no url.
std::string package(std::string_view fields) {
  return "{\"version\": \"0.3.0\", \"packages\": {\"mac\": {\"url\": \"https://x/m.zip\", "
         "\"sha256\": \"" +
         kDigest + "\", \"size\": 1}, \"windows\": {" + std::string(fields) + "}}}";
}

struct BadManifestCase {
  std::string_view name;
  std::string text;
  std::string_view error;
};

// Each case must fail with exactly its message. Version problems are reported before package
// problems, and a packages list is treated like an empty object. A text size counts as missing,
// while a negative size counts as wrong. In the last case linux is checked first and fails even
// though windows is valid.
TEST(ParseUpdateManifest, NamesWhatIsWrong) {
  const std::string url = "\"url\": \"https://x/q.exe\"";
  const std::string sha = "\"sha256\": \"" + kDigest + "\"";
  const BadManifestCase cases[] = {
      {"no version", R"({"packages": {}})", "更新清单缺少版本号"},
      {"version not text", R"({"version": 3, "packages": {}})", "更新清单缺少版本号"},
      {"four parts", R"({"version": "0.2.15.0", "packages": {}})",
       "更新清单里的版本号「0.2.15.0」格式不对"},
      {"no packages", R"({"version": "0.3.0"})", "更新清单缺少 packages"},
      {"packages empty", R"({"version": "0.3.0", "packages": {}})", "更新清单里没有任何安装包"},
      {"packages a list", R"({"version": "0.3.0", "packages": []})", "更新清单里没有任何安装包"},
      {"no url", package(sha + ", \"size\": 1"), "更新清单里 windows 包缺少下载地址"},
      {"no sha256", package(url + ", \"size\": 1"), "更新清单里 windows 包缺少校验值"},
      {"short sha256", package(url + ", \"sha256\": \"abc\", \"size\": 1"),
       "更新清单里 windows 包的校验值格式不对"},
      {"sha256 not hex",
       package(url + ", \"sha256\": \"" + std::string(63, 'a') + "g\", \"size\": 1"),
       "更新清单里 windows 包的校验值格式不对"},
      {"size a text", package(url + ", " + sha + ", \"size\": \"12\""),
       "更新清单里 windows 包缺少大小"},
      {"size negative", package(url + ", " + sha + ", \"size\": -1"),
       "更新清单里 windows 包的大小不对"},
      // One bad member spoils the document even when another platform's package is fine.
      {"bad other member",
       R"({"version": "0.3.0", "packages": {"linux": {"url": 1}, "windows": {"url": "https://x", "sha256": ")" +
           kDigest + R"(", "size": 1}}})",
       "更新清单里 linux 包缺少下载地址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manifest = parse_update_manifest(c.text);
    // An ASSERT inside the loop ends the whole test at the first case that parses, since error()
    // would not be valid to read then.
    ASSERT_FALSE(manifest.has_value());
    EXPECT_EQ(manifest.error(), c.error);
  }
}

// Shows what parsing keeps and normalises. "v0.3" is kept as written. A non-text notes value and
// unknown keys are ignored, and absent released_at and notes become empty. Packages keep document
// order, so windows comes before linux. The uppercase digest is lowercased, size 12.9 becomes 12,
// and 1e30, beyond the uint64 range, becomes the uint64 maximum.
TEST(ParseUpdateManifest, ReadsPackagesInOrderWithNormalisedValues) {
  const std::string upper(64, 'C');
  const auto manifest = parse_update_manifest(
      R"({"version": "v0.3", "notes": 5, "extra": true, "packages": {
            "windows": {"url": "https://x/a.exe", "sha256": ")" +
      upper + R"(", "size": 12.9},
            "linux": {"url": "https://x/b", "sha256": ")" +
      kDigest + R"(", "size": 1e30}}})");
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version, "v0.3");
  EXPECT_EQ(manifest->released_at, "");
  EXPECT_EQ(manifest->notes, "");
  ASSERT_EQ(manifest->packages.size(), 2u);
  EXPECT_EQ(manifest->packages[0],
            (UpdatePackage{"windows", "https://x/a.exe", std::string(64, 'c'), 12}));
  EXPECT_EQ(manifest->packages[1].platform, "linux");
  EXPECT_EQ(manifest->packages[1].size, std::numeric_limits<std::uint64_t>::max());
}

// Against the running 0.2.15, parts compare as numbers, so "0.10" is newer while "0.2.9" is not,
// and "1" is newer. A lowercase "v" prefix is accepted but "V1.0" is not. The four-part and empty
// texts are never newer.
TEST(IsNewerVersion, ComparesWithTheRunningVersion) {
  const std::pair<std::string_view, bool> cases[] = {
      {"0.2.15", false}, {"0.2.16", true},    {"v0.3", true}, {"0.2.9", false}, {"0.10", true},
      {"1", true},       {"0.2.15.0", false}, {"", false},    {"V1.0", false},
  };
  for (const auto& [text, newer] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_newer_version(text), newer);
  }
}

// A result that only carries the given output text; its other fields keep their defaults.
ProcessResult printed(std::string out) {
  ProcessResult result;
  result.out = std::move(out);
  return result;
}

// A result that only carries the given exit code.
ProcessResult exited(int code) {
  ProcessResult result;
  result.exit_code = code;
  return result;
}

// When the primary answers well, there is exactly one curl run. -fsSL fails on HTTP errors, stays
// silent apart from errors, and follows redirects. The transfer is capped at 10 seconds, redirects
// may only go to https, and --globoff keeps brackets in the address literal. The address comes
// last.
TEST(FetchUpdateManifest, RunsCurlOnThePrimaryAddressAlone) {
  ScriptedProcessRunner runner;
  runner.answer(printed(testing::manifest_text("0.3.0", "x", {{"windows", "https://x/q.exe"}})));
  UpdaterFixture fixture(runner);
  ASSERT_TRUE(fetch_update_manifest(fixture.context).has_value());
  const auto runs = runner.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "curl");
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"-fsSL", "--max-time", "10", "--proto-redir", "=https",
                                      "--globoff", fixture.context.manifest_urls[0]}));
}

// The fallback is tried when the primary exits non-zero, cannot start, hits a time limit, or
// prints invalid UTF-8. If both fail, the error describes the fallback's failure. Valid text that
// is not JSON stops after one run with a parse error, and the fallback is never asked.
TEST(FetchUpdateManifest, FallsBackOnlyWhenThePrimaryGaveNoText) {
  struct Case {
    std::string_view name;
    std::vector<std::expected<ProcessResult, ProcessError>> answers;
    std::size_t runs;
    std::optional<std::string> error;  // none: the fallback's manifest is used
  };
  const std::string good = testing::manifest_text("0.3.0", "x", {{"windows", "https://x/q"}});
  const Case cases[] = {
      {"primary exit 22", {exited(22), printed(good)}, 2, std::nullopt},
      {"primary not started",
       {std::unexpected(ProcessError{ProcessErrorKind::NotFound, "no curl"}), printed(good)},
       2,
       std::nullopt},
      {"primary ended at a limit",
       {ProcessResult{platform::ProcessEnd::TimedOut}, printed(good)},
       2,
       std::nullopt},
      {"primary not UTF-8", {printed("\xff\xfe"), printed(good)}, 2, std::nullopt},
      {"both fail, the second with bad text",
       {exited(7), printed("{\"version\": \"\xc0\xaf\"}")},
       2,
       "更新服务器返回了无法识别的内容"},
      {"both fail, the second unreachable",
       {printed("\xff"), exited(6)},
       2,
       "连不上更新服务器，请检查网络后重试"},
      {"primary not JSON", {printed("<html>"), printed(good)}, 1, "更新清单无法解析：{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProcessRunner runner;
    std::size_t next = 0;
    // Answers the runs in order from the case's list. at() throws if the code makes more runs than
    // the case provides.
    runner.set_script([&](const ProcessRequest&) { return c.answers.at(next++); });
    UpdaterFixture fixture(runner);
    const auto manifest = fetch_update_manifest(fixture.context);
    EXPECT_EQ(runner.runs().size(), c.runs);
    if (!c.error) {
      ASSERT_TRUE(manifest.has_value()) << manifest.error();
      // A successful case must have used the second address, which curl receives as its last
      // argument.
      EXPECT_EQ(runner.runs().back().args.back(), fixture.context.manifest_urls[1]);
      continue;
    }
    ASSERT_FALSE(manifest.has_value());
    // An expected error ending in "{}" is a pattern: only the text before the marker is compared,
    // and the actual error must be longer than that text.
    if (c.error->ends_with("{}")) {
      // The parser's own text follows the prefix.
      const std::string prefix = c.error->substr(0, c.error->size() - 2);
      EXPECT_TRUE(manifest.error().starts_with(prefix)) << manifest.error();
      EXPECT_GT(manifest.error().size(), prefix.size());
    } else {
      EXPECT_EQ(manifest.error(), *c.error);
    }
  }
}

// Keys come out in a fixed order with two-space indentation. "current" is the running version, and
// the newline in notes is escaped. The filename is the url's last path segment, and the digest is
// lowercased.
TEST(UpdateCheckResult, WritesThePagesDocument) {
  auto manifest = parse_update_manifest(R"({"version": "0.3.0", "released_at": "2026-11-02",
      "notes": "新功能\n修复", "packages": {"windows": {"url": "https://dl.example/r/Quorvex-0.3.0.exe",
      "sha256": ")" + std::string(64, 'F') +
                                        R"(", "size": 4096}}})");
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(update_check_result_json(*manifest),
            "{\n"
            "  \"state\": \"available\",\n"
            "  \"current\": \"0.2.15\",\n"
            "  \"latest\": \"0.3.0\",\n"
            "  \"notes\": \"新功能\\n修复\",\n"
            "  \"released_at\": \"2026-11-02\",\n"
            "  \"url\": \"https://dl.example/r/Quorvex-0.3.0.exe\",\n"
            "  \"filename\": \"Quorvex-0.3.0.exe\",\n"
            "  \"sha256\": \"" +
                std::string(64, 'f') +
                "\",\n"
                "  \"size\": 4096\n"
                "}");
}

// Availability depends only on the version. 0.9.0 is newer although its only package is for linux,
// so url, filename, digest and size stay empty or zero. At the running version, the windows
// package still fills the fields, and a url with no slash becomes the whole filename.
TEST(UpdateCheckResult, DependsOnTheVersionAloneAndToleratesAMissingPackage) {
  UpdateManifest manifest{"0.9.0", "", "", {{"linux", "https://x/q", kDigest, 9}}};
  auto result = update_check_result(manifest);
  EXPECT_TRUE(result.available);
  EXPECT_EQ(result.url, "");
  EXPECT_EQ(result.filename, "");
  EXPECT_EQ(result.sha256, "");
  EXPECT_EQ(result.size, 0u);

  manifest = {"0.2.15", "", "", {{"windows", "no-slash", kDigest, 9}}};
  result = update_check_result(manifest);
  EXPECT_FALSE(result.available);
  EXPECT_EQ(result.filename, "no-slash");
}

}  // namespace
}  // namespace qx::updater
