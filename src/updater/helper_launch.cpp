/*
 * Prepares, starts and later clears away the helper copy of the executable. launch_update_helper
 * finds its own executable, creates the private updates folder, copies the executable there under
 * a name that carries this process's id, and starts that copy detached with the given arguments.
 * The first step that fails gives the user text, and no later step runs. remove_old_helper_copies
 * deletes the files in that folder that match the copy's name pattern.
 */
#include "updater/helper_launch.h"

#include <fmt/core.h>

#include <algorithm>
#include <string_view>

#include "core/path_text.h"
#include "core/private_file.h"

namespace qx::updater {

std::filesystem::path helper_copy_path(const std::filesystem::path& config_dir,
                                       std::uint32_t process_id) {
  // The process id keeps the copies of different runs apart. A copy left by an earlier run with
  // the same id is overwritten by copy_file.
  return updates_dir(config_dir) / fmt::format("qx-helper-{}.exe", process_id);
}

std::expected<void, std::string> launch_update_helper(const UpdaterContext& context,
                                                      const std::vector<std::string>& args) {
  const auto executable = context.own_executable();
  if (!executable) return std::unexpected(fmt::format("找不到自身程序：{}", executable.error()));
  if (const std::error_code error = core::create_private_dirs(updates_dir(context.config_dir))) {
    return std::unexpected(fmt::format("建不了更新目录：{}", error.message()));
  }
  const std::filesystem::path copy = helper_copy_path(context.config_dir, context.process_id);
  std::error_code error;
  std::filesystem::copy_file(*executable, copy, std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) return std::unexpected(fmt::format("准备更新助手失败：{}", error.message()));
  // The copy is started rather than the executable itself, so the helper does not run from the
  // file it is meant to replace.
  if (auto started = context.runner.start_detached(core::path_text(copy), args); !started) {
    return std::unexpected(fmt::format("启动更新助手失败：{}", started.error().text));
  }
  return {};
}

void remove_old_helper_copies(const std::filesystem::path& config_dir) {
  constexpr std::string_view kPrefix = "qx-helper-", kSuffix = ".exe";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(updates_dir(config_dir), error)) {
    const std::string name = core::path_text(entry.path().filename());
    // At least one character must sit between the prefix and the suffix, so "qx-helper-.exe" (10 +
    // 4 characters) is skipped.
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    const std::string_view pid = std::string_view(name).substr(
        kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // Only a digits-only middle counts, so "qx-helper-12a.exe" is kept.
    if (!std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::error_code ignored;
    // A failed removal, such as a copy still running, is ignored, and the file is tried again at
    // the next start.
    std::filesystem::remove(entry.path(), ignored);
  }
}

}  // namespace qx::updater
