/*
 * Reads the /proc/self/exe link, which Linux keeps pointing at the running program's file.
 */
#include <system_error>

#include "updater/updater_context.h"

namespace qx::updater {

std::expected<std::filesystem::path, std::string> running_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return path;
}

}  // namespace qx::updater
