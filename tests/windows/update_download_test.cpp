// The update download's refusals in the Windows build: curl's "too large", a package larger than
// any real one and a disk without room each reach the page with their own text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/hex.h"
#include "core/json.h"
#include "core/sha256.h"
#include "platform/fake/scripted_process_runner.h"
#include "support/temp_dir.h"
#include "updater/install.h"

namespace qx::updater {
namespace {

using platform::ProcessRequest;
using platform::ProcessResult;

// Keeps the message of the latest "update-state" event and whether the program was asked to exit;
// other events, and payloads that do not parse, leave the message as it was.
class ErrorSink : public UpdateEventSink {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    if (event != "update-state") return;
    const auto state = core::parse_json(payload);
    if (state) message = core::json_get_string_or(*state, "message", "");
  }
  void exit_application(int) override { exited = true; }

  std::string message;
  bool exited = false;
};

// announced is the size the manifest claims, free_space replaces the context's disk query when
// set, download is what the scripted curl returns, and fetched is whether a download was
// attempted.
struct Case {
  std::string_view name;
  std::uint64_t announced;
  std::optional<std::uint64_t> free_space;
  ProcessResult download;
  std::string message;
  bool fetched;
};

TEST(UpdateDownloadRefusals, NameWhatFailed) {
  const std::string content = "package";
  const std::string digest = core::hex_encode(core::sha256_digest(content));
  // The second case announces 100 << 30 = 107374182400 bytes, above the limit its message names,
  // so it is refused before any fetch; the third needs the reserve plus 7 bytes against 1000 free.
  const Case cases[] = {
      {"curl refused a longer body", content.size(), std::nullopt,
       ProcessResult{platform::ProcessEnd::Exited, 63, 0, "200 90000", ""},
       "下载的安装包大小对不上（应为 7 字节，实际 90000 字节），已删掉这次下载，当前版本没有被改动",
       true},
      {"larger than any package", std::uint64_t{100} << 30, std::nullopt, ProcessResult{},
       "更新包太大（107374182400 字节，上限 1073741824 字节），已拒绝下载", false},
      {"no room", content.size(), 1000, ProcessResult{},
       fmt::format("磁盘空间不够：下载需要 {} 字节，只剩 1000 字节，已取消下载，当前版本没有被改动",
                   kFreeSpaceReserve + content.size()),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("qx-update-download");
    platform::fake::ScriptedProcessRunner runner;
    bool fetched = false;
    runner.set_script([&](const ProcessRequest& request)
                          -> std::expected<ProcessResult, platform::ProcessError> {
      // A request without "-o" is taken as the manifest fetch and answered with a manifest whose
      // Windows package carries the case's announced size and the digest of "package".
      if (std::ranges::find(request.args, "-o") == request.args.end()) {
        ProcessResult manifest;
        manifest.out = fmt::format(
            R"({{"version": "0.3.0", "packages": {{"windows": {{"url": "https://dl.invalid/q.exe", "sha256": "{}", "size": {}}}}}}})",
            digest, c.announced);
        return manifest;
      }
      fetched = true;
      // Silent but for errors: no progress meter in what the log receives.
      EXPECT_EQ(request.args.front(), "-fsSL");
      return c.download;
    });
    UpdaterContext context(dir.path(), runner);
    context.manifest_urls = {"https://updates.invalid/releases/quorvex-latest.json"};
    // Without a value the context keeps its own free-space query.
    if (c.free_space) {
      context.free_space = [&](const std::filesystem::path&) { return c.free_space; };
    }
    ErrorSink sink;
    download_verify_install(context, sink);
    EXPECT_EQ(sink.message, c.message);
    EXPECT_EQ(fetched, c.fetched);
    EXPECT_FALSE(sink.exited);
    // No case may leave a package file behind, whether the refusal came before or after the
    // download.
    EXPECT_FALSE(std::filesystem::exists(package_path(dir.path(), "0.3.0")));
  }
}

}  // namespace
}  // namespace qx::updater
