#include "updater/install.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "core/engine_log.h"
#include "core/path_text.h"
#include "core/private_file.h"
#include "core/utf8.h"
#include "updater/helper_args.h"
#include "updater/helper_launch.h"
#include "updater/manifest.h"
#include "updater/package_check.h"
#include "updater/update_url.h"

namespace qx::updater {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<void, std::string>;

// Why an install ended without a word to the pages: the program is quitting, and nothing may be
// handed to the helper any more.
constexpr std::string_view kAbandoned = "the program is quitting";

std::uint64_t size_on_disk(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// What a child printed, as text for the log.
std::string as_text(const std::string& output) {
  return core::lossy_utf8(
      std::span(reinterpret_cast<const std::uint8_t*>(output.data()), output.size()));
}

void remove_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// curl's exit code when the body outgrows --max-filesize (or the length the server announces
// does). curl checks the announced length before the status, so an error page longer than the
// package ends the same way: only a successful answer says the package has the wrong size.
constexpr int kCurlFileTooLarge = 63;
// What curl writes (-w) when it ends, also when it refuses the body: the last answer's status
// and the length the server announced (empty when it announced none).
constexpr std::string_view kCurlWriteOut = "%{http_code} %header{content-length}";

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct CurlAnswer {
  std::uint64_t status = 0;  // 0 when curl got none
  std::optional<std::uint64_t> length;
};

CurlAnswer curl_answer(std::string_view out) {
  const std::size_t space = out.find(' ');
  CurlAnswer answer{decimal(out.substr(0, space)).value_or(0), std::nullopt};
  if (space != std::string_view::npos) answer.length = decimal(out.substr(space + 1));
  return answer;
}

// The package's folder must hold it with room to spare; a volume that cannot be asked is not
// refused for that.
Outcome check_free_space(const UpdaterContext& context, const std::filesystem::path& folder,
                         std::uint64_t size) {
  const auto available = context.free_space(folder);
  const std::uint64_t needed = size + kFreeSpaceReserve;
  if (available && *available < needed) {
    return std::unexpected(
        fmt::format("磁盘空间不够：下载需要 {} 字节，只剩 {} 字节，已取消下载，当前版本没有被改动",
                    needed, *available));
  }
  return {};
}

// Runs curl for the package on a thread of its own while this one reports how much of the file
// is on disk.
Outcome download_package(const UpdaterContext& context, UpdateEventSink& sink,
                         const UpdatePackage& package, const std::filesystem::path& path) {
  if (const std::error_code error = core::create_private_dirs(path.parent_path())) {
    return std::unexpected(fmt::format("建不了下载目录：{}", error.message()));
  }
  remove_file(path);
  if (auto room = check_free_space(context, path.parent_path(), package.size); !room) return room;

  // curl stops at the announced size: a package that never ends must not fill the disk. It
  // runs silent (-s) but for its errors (-S), so no progress meter reaches the log, and writes
  // the length the server announced, which names the size when it refuses the body.
  platform::ProcessRequest request{
      context.curl_program,
      {"-fsSL", "--max-time", "600", "--max-filesize", std::to_string(package.size), "-w",
       std::string(kCurlWriteOut), "-o", core::path_text(path)}};
  for (auto& arg : curl_fetch_arguments(package.url))
    request.args.push_back(std::move(arg));
  request.time_limit = context.timings.download_process_bound;
  // curl enforces its maximum only when the server announces a length, so a body sent without
  // one is also stopped here once the file on disk outgrows the announced size.
  std::stop_source oversize;
  std::stop_callback quitting(context.stop, [&oversize] { oversize.request_stop(); });
  request.stop = oversize.get_token();
  auto child = std::async(std::launch::async, [&] { return context.runner.run(request); });

  const auto& timings = context.timings;
  bool outgrown = false;
  // The first look at a running child reports at once.
  auto last_report = Clock::now() - timings.progress_interval - std::chrono::milliseconds(50);
  while (child.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (!outgrown && size_on_disk(path) > package.size) {
      outgrown = true;
      oversize.request_stop();
    }
    if (Clock::now() - last_report >= timings.progress_interval) {
      emit_update_progress(sink, size_on_disk(path), package.size);
      last_report = Clock::now();
    }
    child.wait_for(timings.progress_poll);
  }

  const auto result = child.get();
  // The size check that follows refuses the file and deletes it.
  if (outgrown && !context.stop.stop_requested()) return {};
  if (context.stop.stop_requested() || (result && result->end == platform::ProcessEnd::Stopped)) {
    remove_file(path);
    return std::unexpected(std::string(kAbandoned));
  }
  if (!result) {
    if (result.error().kind != platform::ProcessErrorKind::WaitFailed) {
      return std::unexpected(update_server_unreachable());
    }
    remove_file(path);
    return std::unexpected(fmt::format("下载出错：{}", result.error().text));
  }
  if (!result->succeeded()) {
    const std::uint64_t on_disk = size_on_disk(path);
    remove_file(path);
    core::append_engine_log(context.config_dir,
                            fmt::format("update download failed: {}", as_text(result->err)));
    const CurlAnswer answer = curl_answer(result->out);
    if (result->end == platform::ProcessEnd::Exited && result->exit_code == kCurlFileTooLarge &&
        answer.status / 100 == 2) {
      // A server that announced no length has sent at least what is on disk, and more than
      // the manifest gives.
      const std::uint64_t actual = answer.length.value_or(std::max(on_disk, package.size + 1));
      return std::unexpected(package_size_mismatch_text(package.size, actual));
    }
    return std::unexpected(update_server_unreachable());
  }

  const std::uint64_t downloaded = size_on_disk(path);
  emit_update_progress(sink, downloaded, package.size);
  if (downloaded == 0) {
    remove_file(path);
    return std::unexpected(std::string("下载到的安装包是空的，已删掉，当前版本没有被改动"));
  }
  return {};
}

Outcome install_steps(const UpdaterContext& context, UpdateEventSink& sink) {
  const auto manifest = fetch_update_manifest(context);
  if (!manifest) return std::unexpected(manifest.error());
  if (!is_newer_version(manifest->version)) {
    return std::unexpected(fmt::format("已经是最新版本 {}，不用更新", manifest->version));
  }
  const auto package = platform_package(manifest->packages);
  if (!package) return std::unexpected(std::string("更新清单里没有这个系统的安装包"));

  const std::filesystem::path path = package_path(context.config_dir, manifest->version);
  emit_update_state(sink, UpdatePhase::Downloading);
  if (!is_allowed_download_url(package->url)) {
    return std::unexpected(std::string("更新包地址不是安全的 https，已拒绝下载"));
  }
  if (package->size > kMaxPackageSize) {
    return std::unexpected(fmt::format("更新包太大（{} 字节，上限 {} 字节），已拒绝下载",
                                       package->size, kMaxPackageSize));
  }
  if (auto downloaded = download_package(context, sink, *package, path); !downloaded) {
    return downloaded;
  }

  emit_update_state(sink, UpdatePhase::Verifying);
  if (auto verified = read_verified_package(path, package->size, package->sha256); !verified) {
    if (!verified.error().unreadable) remove_file(path);
    return std::unexpected(std::move(verified.error().text));
  }

  emit_update_state(sink, UpdatePhase::Installing);
  const auto executable = context.own_executable();
  if (!executable) return std::unexpected(executable.error());
  if (context.stop.stop_requested()) return std::unexpected(std::string(kAbandoned));
  return launch_update_helper(context, file_mode_helper_args(context.process_id, path, *executable,
                                                             package->size, package->sha256));
}

}  // namespace

std::filesystem::path package_path(const std::filesystem::path& config_dir,
                                   std::string_view version) {
  return updates_dir(config_dir) / fmt::format("Quorvex-{}.{}", version, "exe");
}

void download_verify_install(const UpdaterContext& context, UpdateEventSink& sink) {
  if (auto outcome = install_steps(context, sink); !outcome) {
    // A quit during the install abandons it: the pages are going, and the log says why no
    // helper ran.
    if (context.stop.stop_requested()) {
      core::append_engine_log(context.config_dir,
                              fmt::format("update install abandoned: {}", kAbandoned));
      return;
    }
    core::append_engine_log(context.config_dir,
                            fmt::format("update install failed: {}", outcome.error()));
    emit_update_state(sink, UpdatePhase::Error, outcome.error());
    return;
  }
  // The helper waits for this process to end; a quit meanwhile only shortens the pause.
  std::mutex mu;
  std::condition_variable_any pause;
  std::unique_lock lock(mu);
  pause.wait_for(lock, context.stop, context.timings.exit_delay, [] { return false; });
  sink.exit_application(0);
}

}  // namespace qx::updater
