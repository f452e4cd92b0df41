#include "updater/updater_context.h"

#include "core/new_private_file.h"

namespace qx::updater {

std::uint32_t current_process_id() {
  return core::current_process_id();
}

std::filesystem::path updates_dir(const std::filesystem::path& config_dir) {
  return config_dir / "updates";
}

}  // namespace qx::updater
