/*
 * Plain system queries behind the updater context's defaults: the process id, the free space and
 * the path of the updates folder.
 */
#include "updater/updater_context.h"

#include "core/new_private_file.h"

namespace qx::updater {

std::uint32_t current_process_id() {
  return core::current_process_id();
}

std::optional<std::uint64_t> available_space(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(folder, error);
  // std::filesystem::space reports an unknown value as all bits set; that becomes nullopt here.
  if (error || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return space.available;
}

std::filesystem::path updates_dir(const std::filesystem::path& config_dir) {
  return config_dir / "updates";
}

}  // namespace qx::updater
