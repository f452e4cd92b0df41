/*
 * Installs a macOS application bundle from a zip archive inside the helper process.
 * apply_bundle_update creates a staging folder named after the process id. install_from_staging
 * unpacks the archive there with unzip, picks the bundle and its executable, and checks the
 * executable's signature page hashes. It then renames the old bundle to its backup path, renames
 * the new one into place and starts it with open. The staging folder is removed whatever happens,
 * and on a failure the bundle path is opened again.
 */
#include "updater/bundle_update.h"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "core/path_text.h"
#include "core/private_file.h"
#include "updater/code_signature.h"
#include "updater/helper_steps.h"

namespace qx::updater {
namespace {

constexpr std::string_view kUnzipProgram = "unzip";
constexpr std::string_view kOpenProgram = "/usr/bin/open";

// The folder's entries sorted by name, so that "the first" is the same on every system.
std::expected<std::vector<std::filesystem::directory_entry>, std::error_code> sorted_entries(
    const std::filesystem::path& folder) {
  std::error_code error;
  std::vector<std::filesystem::directory_entry> entries;
  // The iterator is built and advanced with an error code, so an unreadable folder or entry ends
  // the loop and is returned instead of throwing.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    entries.push_back(*it);
  }
  if (error) return std::unexpected(error);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

std::optional<std::filesystem::path> find_new_bundle(const std::filesystem::path& staging) {
  // An entry named exactly Quorvex.app wins. Otherwise the first folder by name with an .app
  // extension is taken, and plain files ending in .app are passed over.
  if (is_folder(staging / "Quorvex.app")) return staging / "Quorvex.app";
  const auto entries = sorted_entries(staging);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (is_folder(entry.path()) && entry.path().extension() == ".app") return entry.path();
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, std::string> find_new_executable(
    const std::filesystem::path& bundle) {
  const auto entries = sorted_entries(bundle / "Contents" / "MacOS");
  if (!entries) return std::unexpected(std::string("新版应用结构不完整（找不到 MacOS 目录）"));
  for (const auto& entry : *entries) {
    std::error_code ignored;
    // The first regular file in Contents/MacOS, by name, is taken as the executable; subfolders
    // are skipped.
    if (entry.is_regular_file(ignored)) return entry.path();
  }
  return std::unexpected(std::string("新版应用结构不完整（没有可执行文件）"));
}

// Steps 3 to 10: everything between creating the staging folder and removing it.
std::expected<void, std::string> install_from_staging(const UpdaterContext& context,
                                                      const std::filesystem::path& archive,
                                                      const std::filesystem::path& bundle,
                                                      const std::filesystem::path& staging) {
  platform::ProcessRequest unzip{
      std::string(kUnzipProgram),
      {"-q", "-o", core::path_text(archive), "-d", core::path_text(staging)}};
  // The -o flag lets unzip overwrite files without stopping at a prompt, and the time limit from
  // context.timings bounds the run.
  unzip.time_limit = context.timings.unzip_process_bound;
  const auto unpacked = context.runner.run(unzip);
  // Both a failure to run unzip and a non-success exit end the install before anything outside
  // staging is touched.
  if (!unpacked || !unpacked->succeeded()) {
    return std::unexpected(std::string("解压新版安装包失败"));
  }

  const auto new_bundle = find_new_bundle(staging);
  if (!new_bundle) return std::unexpected(std::string("安装包里没有找到应用"));
  const auto executable = find_new_executable(*new_bundle);
  if (!executable) return std::unexpected(executable.error());
  // A program, not a document of the configuration folder: no size cap.
  const auto content = core::read_text_file(*executable, std::numeric_limits<std::size_t>::max());
  if (!content) {
    return std::unexpected(fmt::format("读不了新版应用：{}", content.error().message()));
  }
  // check_code_signature gives the number of verified pages, which goes into the log.
  const auto pages = check_code_signature(*content);
  if (!pages) return std::unexpected(fmt::format("新版应用的签名校验没通过（{}）", pages.error()));
  helper_log_bundle(context.config_dir, fmt::format("signature ok: {} pages verified", *pages));

  std::error_code error;
  // A failure to create the parent folder is not checked here; it shows up at the rename below.
  std::filesystem::create_directories(bundle.parent_path(), error);
  const std::filesystem::path backup = backup_path_of(bundle);
  // A backup left by an earlier run is cleared first, so the rename onto its path cannot collide
  // with it.
  remove_path(backup);
  // symlink_status tests the path itself, so a bundle that is a link, even a dangling one, is
  // still moved aside.
  if (std::filesystem::exists(std::filesystem::symlink_status(bundle, error))) {
    std::filesystem::rename(bundle, backup, error);
    if (error) return std::unexpected(fmt::format("挪不开旧版本：{}", error.message()));
  }

  // The old bundle already sits at the backup path; if this rename fails, restore_backup moves it
  // back.
  std::filesystem::rename(*new_bundle, bundle, error);
  if (error) {
    helper_log_bundle(context.config_dir, fmt::format("bundle move failed: {}", error.message()));
    (void)restore_backup(bundle, backup);
    return std::unexpected(fmt::format("装入新版本失败，已恢复旧版本：{}", error.message()));
  }

  // If open cannot start the new bundle, the old one is restored, and apply_bundle_update then
  // opens the bundle path again.
  if (auto opened =
          context.runner.start_detached(std::string(kOpenProgram), {core::path_text(bundle)});
      !opened) {
    const std::string text = fmt::format("重新打开应用失败：{}", opened.error().text);
    helper_log_bundle(context.config_dir, text);
    (void)restore_backup(bundle, backup);
    return std::unexpected(text);
  }
  // The backup and the archive are removed only after the new bundle has started; a failed archive
  // removal is ignored.
  remove_path(backup);
  std::filesystem::remove(archive, error);
  return {};
}

}  // namespace

std::expected<void, std::string> apply_bundle_update(const UpdaterContext& context,
                                                     const std::filesystem::path& archive,
                                                     const std::filesystem::path& bundle) {
  helper_log_bundle(context.config_dir, fmt::format("target_app={} zip={}", core::path_text(bundle),
                                                    core::path_text(archive)));
  // Naming the staging folder after the process id keeps two helper runs from sharing one folder.
  const std::filesystem::path staging =
      updates_dir(context.config_dir) / fmt::format("staging-{}", context.process_id);
  // Leftovers of an earlier run under the same name are removed before the folder is created
  // again.
  remove_path(staging);
  std::expected<void, std::string> outcome;
  if (const std::error_code error = core::create_private_dirs(staging)) {
    outcome = std::unexpected(fmt::format("建不了暂存目录：{}", error.message()));
  } else {
    outcome = install_from_staging(context, archive, bundle, staging);
  }
  // The staging folder goes on success and failure alike; by then a successful install has already
  // moved the new bundle out of it.
  remove_path(staging);
  if (!outcome) {
    helper_log_bundle(context.config_dir, fmt::format("apply failed: {}", outcome.error()));
    (void)context.runner.start_detached(std::string(kOpenProgram), {core::path_text(bundle)});
  }
  return outcome;
}

}  // namespace qx::updater
