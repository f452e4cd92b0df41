/*
 * Tests the downloading side of an update and its hand-off. download_verify_install reads a
 * manifest, fetches the package with curl to package_path, and checks its size and SHA-256. It
 * then copies the running executable to a helper path and starts the copy detached with file-mode
 * arguments. Phases and progress reach a RecordingSink as update-state and update-progress events.
 * Success ends with a single exit code of 0. Failure ends with an error phase, a message, a line
 * in the engine log and no package left. InstallWithService uses a local fake service and real
 * child runs, while InstallWithScriptedCurl scripts curl to reach child failures.
 */
#include "updater/install.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/engine_log.h"
#include "core/private_file.h"
#include "fakes/fake_update_service.h"
#include "platform/fake/scripted_process_runner.h"
#include "platform/linux/posix_process_runner.h"
#include "updater/apply_update_helper.h"
#include "updater/helper_launch.h"
#include "updater/update_url.h"
#include "updater_test_support.h"

namespace qx::updater {
namespace {

using platform::ProcessError;
using platform::ProcessErrorKind;
using platform::ProcessRequest;
using platform::ProcessResult;
using platform::fake::ScriptedProcessRunner;
using testing::RecordingSink;
using testing::UpdaterFixture;

TEST(DownloadUrl, AcceptsHttpsAndPlainHttpOnlyToExactly127001) {
  const std::pair<std::string_view, bool> cases[] = {
      {"https://dl.example/Quorvex.exe", true},
      {"http://127.0.0.1/Quorvex.exe", true},
      {"http://127.0.0.1:8080/a?b#c", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.10/a", false},
      {"http://127.0.0.1.example.com/a", false},
      {"http://127.0.0.1@example.com/a", false},
      {"http://127.0.0.1:80@example.com/a", false},
      {"http://127.0.0.1\\@example.com/a", false},
      {"http://127.0.0.1:8x/a", false},
      {"http://localhost/a", false},
      {"http://example.com/127.0.0.1", false},
      {"HTTPS://dl.example/a", false},
      {"ftp://dl.example/a", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(is_allowed_download_url(url), allowed);
  }
}

// The phase of each update-state event in order, with "?" where a payload has none.
std::vector<std::string> states(const RecordingSink& sink) {
  std::vector<std::string> phases;
  for (const auto& event : sink.events_named("update-state"))
    phases.push_back(core::json_get_string_or(event.payload, "phase", "?"));
  return phases;
}

// The message of the last state event, which the tests use as the error text shown.
std::string error_message(const RecordingSink& sink) {
  const auto events = sink.events_named("update-state");
  if (events.empty()) return "<no state>";
  return core::json_get_string_or(events.back().payload, "message", "?");
}

class InstallWithService : public ::testing::Test {
 protected:
  // A process_id of 4242 names the helper copy qx-helper-4242.exe. own_executable returns the fake
  // installed executable, the file the helper copy is made from and the --target of the hand-off.
  InstallWithService() : fixture(runner) {
    fixture.context.manifest_urls = {service.url("/releases/quorvex-latest.json")};
    fixture.context.process_id = 4242;
    fixture.context.own_executable = [this]() -> std::expected<std::filesystem::path, std::string> {
      return executable;
    };
    std::ofstream(executable) << "#!/bin/sh\nexit 0\n";
  }

  // Publishes a manifest for version whose windows package is content at /pkg/Quorvex.exe.
  void publish(std::string_view version, std::string_view content) {
    service.put(
        "/releases/quorvex-latest.json",
        testing::manifest_text(version, content, {{"windows", service.url("/pkg/Quorvex.exe")}}));
    service.put("/pkg/Quorvex.exe", content);
  }

  // package_path for 0.3.0, the version every test here publishes.
  std::filesystem::path package() const { return package_path(fixture.config_dir(), "0.3.0"); }
  std::string log() const {
    return testing::file_text(core::engine_log_path(fixture.config_dir()));
  }

  qx::testing::FakeUpdateService service;
  testing::RealRunsRecordedStarts runner;
  UpdaterFixture fixture;
  std::filesystem::path executable = fixture.dir / "Quorvex.exe";
  RecordingSink sink;
};

TEST_F(InstallWithService, DownloadsChecksAndHandsOverToTheHelper) {
  const std::string content = "MZ new version " + std::string(3000, 'x');
  publish("0.3.0", content);
  // curl runs for real, while the detached helper start is only recorded, never run.
  download_verify_install(fixture.context, sink);

  EXPECT_EQ(states(sink), (std::vector<std::string>{"downloading", "verifying", "installing"}));
  const auto progress = sink.events_named("update-progress");
  ASSERT_FALSE(progress.empty());
  // Index 0 holds the downloading state and 1 to N the N progress events, so index N is the last
  // progress, which must show downloaded equal to total.
  EXPECT_EQ(sink.raw_payloads()[progress.size()],  // the last progress, before "verifying"
            "{\n  \"downloaded\": " + std::to_string(content.size()) +
                ",\n  \"total\": " + std::to_string(content.size()) + "\n}");
  EXPECT_EQ(testing::file_text(package()), content);
  // exits() holds a single 0: the app is asked to exit after the hand-off.
  EXPECT_EQ(sink.exits(), std::vector<int>{0});

  const std::filesystem::path copy = helper_copy_path(fixture.config_dir(), 4242);
  EXPECT_EQ(copy.filename(), "qx-helper-4242.exe");
  EXPECT_EQ(testing::file_text(copy), testing::file_text(executable));
  const auto starts = runner.starts.detached();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, copy.string());
  // The pid is the context's process_id and the target is own_executable. The size and digest are
  // those of the downloaded content.
  EXPECT_EQ(starts[0].args,
            (std::vector<std::string>{"--qx-apply-update", "file", "--pid", "4242", "--new",
                                      package().string(), "--target", executable.string(), "--size",
                                      std::to_string(content.size()), "--sha256",
                                      testing::sha256_hex(content)}));
}

TEST_F(InstallWithService, TheHelperInstallsWhatWasDownloadedAndStartsIt) {
  ::chmod(executable.c_str(), 0755);
  const std::filesystem::path marker = fixture.dir / "started";
  // The new version is a shell script that writes its own $0 to the marker, so the marker shows it
  // was started at the target path.
  const std::string content = "#!/bin/sh\necho \"$0\" > '" + marker.string() + "'\n";
  publish("0.3.0", content);
  download_verify_install(fixture.context, sink);
  const auto starts = runner.starts.detached();
  ASSERT_EQ(starts.size(), 1u);

  std::vector<std::string> line{starts[0].program};
  line.insert(line.end(), starts[0].args.begin(), starts[0].args.end());
  platform::PosixProcessRunner real;
  // A second context on the same config folder with a real runner. The fixture's timings are
  // copied so the helper waits as briefly as the fixture does.
  UpdaterContext helper(fixture.config_dir(), real);
  helper.timings = fixture.context.timings;
  EXPECT_EQ(apply_update_helper(helper, line), HelperResult::Installed);
  EXPECT_EQ(testing::file_text(executable), content);
  EXPECT_FALSE(std::filesystem::exists(package()));
  // The new version runs on its own, and its marker may be seen created but not yet written;
  // give it a generous bound to say so.
  const std::string expected = executable.string() + "\n";
  // At most 2000 polls 5 ms apart, about ten seconds.
  for (int i = 0; i < 2000 && testing::file_text(marker) != expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(testing::file_text(marker), expected);
}

TEST_F(InstallWithService, ReportsProgressWhileTheDownloadRuns) {
  const std::string content(4000, 'p');
  publish("0.3.0", content);
  // Serves the body in 1000-byte chunks 30 ms apart so progress is sampled several times. The
  // events must never decrease, always report a total of 4000 and end at 4000.
  service.put({{"path", "/pkg/Quorvex.exe"},
               {"body", content},
               {"chunk_size", 1000},
               {"chunk_delay_ms", 30}});
  download_verify_install(fixture.context, sink);

  const auto progress = sink.events_named("update-progress");
  ASSERT_GE(progress.size(), 3u);
  double previous = 0;
  for (const auto& event : progress) {
    const double downloaded = event.payload.find("downloaded")->as_number().value();
    EXPECT_GE(downloaded, previous);
    EXPECT_EQ(event.payload.find("total")->as_number(), 4000.0);
    previous = downloaded;
  }
  EXPECT_EQ(previous, 4000.0);
  EXPECT_EQ(sink.exits(), std::vector<int>{0});
}

TEST_F(InstallWithService, AServerThatSendsMoreThanTheAnnouncedSizeIsCutOff) {
  // Without a length header curl cannot know the body outgrows its maximum.
  const std::string content(4000, 'p');
  publish("0.3.0", content);
  // The endless body keeps sending past 4000 bytes. The error still names 4000 as the expected
  // size, the manifest's size.
  service.put({{"path", "/pkg/Quorvex.exe"},
               {"body", content},
               {"chunk_size", 1000},
               {"chunk_delay_ms", 5},
               {"endless", true}});
  download_verify_install(fixture.context, sink);

  EXPECT_THAT(error_message(sink), ::testing::StartsWith("下载的安装包大小对不上（应为 4000 字节"));
  EXPECT_FALSE(std::filesystem::exists(package()));
  EXPECT_TRUE(runner.starts.detached().empty());
}

TEST_F(InstallWithService, AcceptsAnUpperCaseDigest) {
  const std::string content = "package";
  // The upper-cased manifest digest must still match the digest of the served bytes.
  std::string digest = testing::sha256_hex(content);
  for (char& c : digest)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  service.put("/releases/quorvex-latest.json",
              R"({"version": "0.3.0", "packages": {"windows": {"url": ")" +
                  service.url("/pkg/Quorvex.exe") + R"(", "sha256": ")" + digest +
                  R"(", "size": 7}}})");
  service.put("/pkg/Quorvex.exe", content);
  download_verify_install(fixture.context, sink);
  EXPECT_EQ(states(sink).back(), "installing");
  EXPECT_EQ(sink.exits(), std::vector<int>{0});
}

struct FailureCase {
  std::string_view name;
  std::string manifest;  // "{pkg}" becomes the package url, "{sha}" its digest
  std::string served;    // what the package url serves; empty: a 404
  std::string error;
  // Phases expected before the final error phase, which the loop appends.
  std::vector<std::string> phases;
};

TEST_F(InstallWithService, FailuresReachThePageAndTheLogAndLeaveNoPackage) {
  const std::string content = "the real package";
  const std::string other = "a tampered package";
  // Doubled braces are fmt escapes, so the result keeps {pkg} and {sha} for the loop to fill in.
  auto doc = [](std::string_view version, std::string_view size, std::string_view sha = "{sha}") {
    return fmt::format(
        R"({{"version": "{}", "packages": {{"windows": {{"url": "{{pkg}}", "sha256": "{}", "size": {}}}}}}})",
        version, sha, size);
  };
  const std::string size = std::to_string(content.size());
  // Manifest problems stop before any download, so their phases are empty. The far-larger body is
  // cut off while downloading and never reaches verifying. The body one byte short is fetched
  // whole and fails at verifying.
  const FailureCase cases[] = {
      {"same version", doc("0.2.15", size), content, "已经是最新版本 0.2.15，不用更新", {}},
      {"no windows package",
       R"({"version": "0.3.0", "packages": {"linux": {"url": "{pkg}", "sha256": "{sha}", "size": 1}}})",
       content,
       "更新清单里没有这个系统的安装包",
       {}},
      {"package missing",
       doc("0.3.0", size),
       "",
       "连不上更新服务器，请检查网络后重试",
       {"downloading"}},
      {"one byte short",
       doc("0.3.0", std::to_string(content.size() + 1)),
       content,
       fmt::format("下载的安装包大小对不上（应为 {} 字节，实际 {} "
                   "字节），已删掉这次下载，当前版本没有被改动",
                   content.size() + 1, content.size()),
       {"downloading", "verifying"}},
      {"far larger than announced",
       doc("0.3.0", size),
       content + std::string(1 << 20, 'x'),
       fmt::format("下载的安装包大小对不上（应为 {} 字节，实际 {} "
                   "字节），已删掉这次下载，当前版本没有被改动",
                   content.size(), content.size() + (1 << 20)),
       {"downloading"}},
      {"larger than any package",
       doc("0.3.0", "107374182400"),
       content,
       "更新包太大（107374182400 字节，上限 1073741824 字节），已拒绝下载",
       {"downloading"}},
      {"tampered",
       doc("0.3.0", std::to_string(other.size())),
       other,
       "下载的安装包校验没通过（内容可能损坏或被篡改），已删掉这次下载，当前版本没有被改动",
       {"downloading", "verifying"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink case_sink;
    service.reset();
    std::string manifest = c.manifest;
    // Every manifest must contain both placeholders: find returning npos makes replace throw
    // std::out_of_range.
    manifest.replace(manifest.find("{pkg}"), 5, service.url("/pkg/Quorvex.exe"));
    manifest.replace(manifest.find("{sha}"), 5, testing::sha256_hex(content));
    service.put("/releases/quorvex-latest.json", manifest);
    if (!c.served.empty()) service.put("/pkg/Quorvex.exe", c.served);

    download_verify_install(fixture.context, case_sink);
    auto expected_phases = c.phases;
    expected_phases.push_back("error");
    EXPECT_EQ(states(case_sink), expected_phases);
    EXPECT_EQ(error_message(case_sink), c.error);
    // No exit on failure: the running version stays.
    EXPECT_TRUE(case_sink.exits().empty());
    EXPECT_FALSE(std::filesystem::exists(package()));
    EXPECT_NE(log().find("update install failed: " + c.error), std::string::npos) << log();
  }
  // curl's own words on the failed download go to the log, without its progress meter.
  const std::string text = log();
  const auto line = text.find("update download failed: ");
  ASSERT_NE(line, std::string::npos) << text;
  EXPECT_TRUE(text.substr(line, text.find('\n', line) - line)
                  .starts_with("update download failed: curl: ("))
      << text;
  // curl's own text for a body stopped at --max-filesize.
  EXPECT_NE(text.find("curl: (63) Maximum file size exceeded"), std::string::npos) << text;
}

TEST_F(InstallWithService, NeverFetchesAPackageThatCannotFitOrIsTooLarge) {
  // An endless body behind an announced size far past any real package, and then a disk too
  // full for an honest one: neither is fetched, and the page names the reason.
  const std::string content(4000, 'p');
  // The announced 107374182400 bytes exceed the 1073741824-byte limit, so the package is refused
  // before any request, although its body is endless.
  service.put("/releases/quorvex-latest.json",
              R"({"version": "0.3.0", "packages": {"windows": {"url": ")" +
                  service.url("/pkg/Quorvex.exe") + R"(", "sha256": ")" +
                  testing::sha256_hex(content) + R"(", "size": 107374182400}}})");
  service.put({{"path", "/pkg/Quorvex.exe"}, {"body", content}, {"endless", true}});
  download_verify_install(fixture.context, sink);
  EXPECT_EQ(error_message(sink),
            "更新包太大（107374182400 字节，上限 1073741824 字节），已拒绝下载");

  RecordingSink full_sink;
  publish("0.3.0", content);
  std::vector<std::filesystem::path> asked;
  // Reports one byte less than the reserve plus the 4000-byte package, so the download needs
  // kFreeSpaceReserve + 4000 and is refused. Only the package's folder may be asked about.
  fixture.context.free_space = [&](const std::filesystem::path& folder) {
    asked.push_back(folder);
    return std::optional<std::uint64_t>(kFreeSpaceReserve + content.size() - 1);
  };
  download_verify_install(fixture.context, full_sink);
  EXPECT_EQ(states(full_sink), (std::vector<std::string>{"downloading", "error"}));
  EXPECT_EQ(
      error_message(full_sink),
      fmt::format("磁盘空间不够：下载需要 {} 字节，只剩 {} 字节，已取消下载，当前版本没有被改动",
                  kFreeSpaceReserve + content.size(), kFreeSpaceReserve + content.size() - 1));
  EXPECT_EQ(asked, std::vector<std::filesystem::path>{package().parent_path()});
  EXPECT_FALSE(std::filesystem::exists(package()));
  // The package path is never requested in either run.
  for (const std::string& path : service.requested_paths())
    EXPECT_NE(path, "/pkg/Quorvex.exe");
  EXPECT_NE(log().find("update install failed: 磁盘空间不够"), std::string::npos);
}

TEST_F(InstallWithService, RefusesUnsafePackageAddressesWithoutFetchingThem) {
  const std::string content = "package";
  // The second would reach the fake through "localhost" if the user part were not refused.
  for (const std::string& url :
       {std::string("http://example.invalid/Quorvex.exe"),
        fmt::format("http://127.0.0.1@localhost:{}/pkg/Quorvex.exe", service.port())}) {
    SCOPED_TRACE(url);
    RecordingSink case_sink;
    service.reset();
    service.put("/releases/quorvex-latest.json",
                testing::manifest_text("0.3.0", content, {{"windows", url}}));
    download_verify_install(fixture.context, case_sink);
    EXPECT_EQ(states(case_sink), (std::vector<std::string>{"downloading", "error"}));
    EXPECT_EQ(error_message(case_sink), "更新包地址不是安全的 https，已拒绝下载");
    EXPECT_FALSE(std::filesystem::exists(package()));
    // Only the manifest is ever requested.
    EXPECT_EQ(service.requested_paths(), std::vector<std::string>{"/releases/quorvex-latest.json"});
  }
}

TEST_F(InstallWithService, DoesNotFollowAPackageRedirectToPlainHttp) {
  const std::string content = "package";
  service.put("/releases/quorvex-latest.json",
              testing::manifest_text("0.3.0", content, {{"windows", service.url("/pkg/a")}}));
  // A 302 to an http url. With --proto-redir =https, curl refuses to follow it, so /pkg/b is never
  // requested and the page shows the connection error.
  service.put({{"path", "/pkg/a"}, {"status", 302}, {"location", service.url("/pkg/b")}});
  service.put("/pkg/b", content);
  download_verify_install(fixture.context, sink);
  EXPECT_EQ(error_message(sink), "连不上更新服务器，请检查网络后重试");
  const auto paths = service.requested_paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/pkg/b"), 0);
}

TEST_F(InstallWithService, HelperFailuresKeepTheCheckedPackage) {
  const std::string content = "package";
  publish("0.3.0", content);
  // First the own path cannot be found, and its text reaches the page as is.
  fixture.context.own_executable = []() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string("No such file or directory"));
  };
  download_verify_install(fixture.context, sink);
  EXPECT_EQ(error_message(sink), "No such file or directory");

  RecordingSink second;
  fixture.context.own_executable = [this]() -> std::expected<std::filesystem::path, std::string> {
    return executable;
  };
  // Then the helper start fails. The checked package stays on disk, unlike with any failure before
  // the hand-off.
  runner.starts.fail_detached(ProcessError{ProcessErrorKind::StartFailed, "Permission denied"});
  download_verify_install(fixture.context, second);
  EXPECT_EQ(error_message(second), "启动更新助手失败：Permission denied");
  EXPECT_TRUE(second.exits().empty());
  EXPECT_EQ(testing::file_text(package()), content);
}

// The download's child as a script: the manifest comes first, then the package run.
class InstallWithScriptedCurl : public ::testing::Test {
 protected:
  // own_executable returns /bin/true, the file the helper copy is made from, since no test here
  // reads the copy.
  InstallWithScriptedCurl() : fixture(runner) {
    fixture.context.own_executable = []() -> std::expected<std::filesystem::path, std::string> {
      return std::filesystem::path("/bin/true");
    };
  }

  void script_download(
      std::function<std::expected<ProcessResult, ProcessError>(const std::filesystem::path& output)>
          download) {
    // A call without -o is the manifest fetch and gets a manifest on stdout. The call with -o is
    // the package download, handed the path after -o.
    runner.set_script([this, download](const ProcessRequest& request)
                          -> std::expected<ProcessResult, ProcessError> {
      if (std::ranges::find(request.args, "-o") == request.args.end()) {
        ProcessResult result;
        result.out = testing::manifest_text("0.3.0", content, {{"windows", "https://dl/q.exe"}});
        return result;
      }
      const auto output = std::ranges::find(request.args, "-o");
      return download(*(output + 1));
    });
  }

  std::filesystem::path package() const { return package_path(fixture.config_dir(), "0.3.0"); }

  const std::string content = "scripted package";
  ScriptedProcessRunner runner;
  UpdaterFixture fixture;
  RecordingSink sink;
};

TEST_F(InstallWithScriptedCurl, StartsCurlWithTheDownloadArguments) {
  script_download([&](const std::filesystem::path& output) {
    std::ofstream(output, std::ios::binary) << content;
    return ProcessResult{};
  });
  download_verify_install(fixture.context, sink);
  const auto runs = runner.runs();
  ASSERT_EQ(runs.size(), 2u);
  // At most 600 seconds, --max-filesize equal to the manifest size, and -w printing the status and
  // the content-length header for the failure checks. --globoff keeps brackets in the url literal.
  EXPECT_EQ(runs[1].args,
            (std::vector<std::string>{
                "-fsSL", "--max-time", "600", "--max-filesize", std::to_string(content.size()),
                "-w", "%{http_code} %header{content-length}", "-o", package().string(),
                "--proto-redir", "=https", "--globoff", "https://dl/q.exe"}));
  // A child that has ended before the first look still ends with the final report.
  const auto progress = sink.events_named("update-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload.find("downloaded")->as_number(),
            static_cast<double>(content.size()));
  EXPECT_EQ(sink.exits(), std::vector<int>{0});
}

TEST_F(InstallWithScriptedCurl, ChildFailuresEndTheInstall) {
  struct Case {
    std::string_view name;
    std::expected<ProcessResult, ProcessError> reply;
    std::string error;
  };
  // A 63 with a content-length reports that length as the actual size. Without one, it reports the
  // manifest size plus 1. With a 404 status, the connection error wins.
  const Case cases[] = {
      {"not started", std::unexpected(ProcessError{ProcessErrorKind::NotFound, "no curl"}),
       "连不上更新服务器，请检查网络后重试"},
      {"not waited for", std::unexpected(ProcessError{ProcessErrorKind::WaitFailed, "Interrupted"}),
       "下载出错：Interrupted"},
      {"ended at the limit", ProcessResult{platform::ProcessEnd::TimedOut},
       "连不上更新服务器，请检查网络后重试"},
      {"empty file", ProcessResult{}, "下载到的安装包是空的，已删掉，当前版本没有被改动"},
      // curl refused a body longer than the manifest's size: the length the server announced,
      // or, when it announced none, more than the manifest's.
      {"refused as too long", ProcessResult{platform::ProcessEnd::Exited, 63, 0, "200 70000", ""},
       fmt::format("下载的安装包大小对不上（应为 {} 字节，实际 70000 "
                   "字节），已删掉这次下载，当前版本没有被改动",
                   content.size())},
      {"cut off for its length", ProcessResult{platform::ProcessEnd::Exited, 63, 0, "200 ", ""},
       fmt::format("下载的安装包大小对不上（应为 {} 字节，实际 {} "
                   "字节），已删掉这次下载，当前版本没有被改动",
                   content.size(), content.size() + 1)},
      {"an error page too long", ProcessResult{platform::ProcessEnd::Exited, 63, 0, "404 900", ""},
       "连不上更新服务器，请检查网络后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink case_sink;
    script_download([&](const std::filesystem::path& output) {
      // A child that started, or one that could not be waited for, leaves a file: empty with a
      // result, "partial" with WaitFailed. NotFound leaves none.
      const bool started = c.reply || c.reply.error().kind == ProcessErrorKind::WaitFailed;
      if (started) std::ofstream(output, std::ios::binary) << (c.reply ? "" : "partial");
      return c.reply;
    });
    download_verify_install(fixture.context, case_sink);
    EXPECT_EQ(error_message(case_sink), c.error);
    // Whatever the child did, no package remains.
    EXPECT_FALSE(std::filesystem::exists(package()));
  }
}

}  // namespace
}  // namespace qx::updater
