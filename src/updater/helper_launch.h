#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "updater/updater_context.h"

namespace qx::updater {

// The copy of the executable that runs the helper: "qx-helper-<pid>.exe" in the updates folder.
std::filesystem::path helper_copy_path(const std::filesystem::path& config_dir,
                                       std::uint32_t process_id);

// Copies the running executable to the helper copy (replacing an older one of that name) and
// starts the copy with args, detached. The copy stays in place afterwards. The error is the
// user text.
std::expected<void, std::string> launch_update_helper(const UpdaterContext& context,
                                                      const std::vector<std::string>& args);

// Removes helper copies that earlier updates left in the updates folder (each as large as the
// program). Called at start, when no helper of this program's runs from them any more; a copy
// still in use is left for the next start.
void remove_old_helper_copies(const std::filesystem::path& config_dir);

}  // namespace qx::updater
