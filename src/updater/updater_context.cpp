#include "updater/updater_context.h"

#include <unistd.h>

#include <system_error>

namespace qx::updater {

std::expected<std::filesystem::path, std::string> running_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

std::filesystem::path updates_dir(const std::filesystem::path& config_dir) {
  return config_dir / "updates";
}

}  // namespace qx::updater
