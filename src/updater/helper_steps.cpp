/*
 * Small steps the update helper shares: its engine log lines, backup naming, waiting for a file to
 * become writable, relaunching, putting a backup back, and deleting. restore_backup checks that
 * the backup exists before it deletes target, so target is never removed when there is nothing to
 * put in its place.
 */
#include "updater/helper_steps.h"

#include <fmt/core.h>

#include <thread>

#include "core/engine_log.h"
#include "core/path_text.h"
#include "updater/replace_file.h"

namespace qx::updater {

void helper_log(const std::filesystem::path& config_dir, std::string_view message) {
  core::append_engine_log(config_dir, fmt::format("update-helper: {}", message));
}

void helper_log_bundle(const std::filesystem::path& config_dir, std::string_view message) {
  core::append_engine_log(config_dir, fmt::format("update-helper(bundle): {}", message));
}

std::filesystem::path backup_path_of(const std::filesystem::path& path) {
  std::filesystem::path backup = path;
  // += extends the file name without a separator, so "/a/app.exe" becomes "/a/app.exe.qxbak".
  backup += ".qxbak";
  return backup;
}

void wait_until_writable(const std::filesystem::path& path, const UpdaterTimings& timings) {
  const auto start = std::chrono::steady_clock::now();
  while (!can_open_for_writing(path)) {
    // The limit is checked only after a failed open, so the wait can run over writable_limit by up
    // to one writable_poll.
    if (std::chrono::steady_clock::now() - start > timings.writable_limit) return;
    std::this_thread::sleep_for(timings.writable_poll);
  }
}

std::expected<void, std::string> relaunch_hidden(platform::ProcessRunner& runner,
                                                 const std::filesystem::path& path) {
  // Absolute, so that a bare file name is never looked up on the search path.
  std::error_code ignored;
  const std::filesystem::path program = std::filesystem::absolute(path, ignored);
  if (auto started = runner.start_detached(core::path_text(program), {}); !started) {
    return std::unexpected(fmt::format("重新启动失败：{}", started.error().text));
  }
  return {};
}

std::expected<void, std::error_code> restore_backup(const std::filesystem::path& target,
                                                    const std::filesystem::path& backup) {
  std::error_code error;
  // symlink_status also counts a backup that is a dangling symlink. A plain absence sets no error,
  // so no_such_file_or_directory is supplied for it.
  if (!std::filesystem::exists(std::filesystem::symlink_status(backup, error))) {
    return std::unexpected(error ? error
                                 : std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // Target is cleared first so that rename does not fail on a folder that is still in the way.
  remove_path(target);
  std::filesystem::rename(backup, target, error);
  if (error) return std::unexpected(error);
  return {};
}

void remove_path(const std::filesystem::path& path) {
  std::error_code ignored;
  // remove_all handles both a single file and a whole folder tree.
  std::filesystem::remove_all(path, ignored);
}

}  // namespace qx::updater
