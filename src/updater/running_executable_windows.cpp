/*
 * Gets the running program's path from GetModuleFileNameW, growing the buffer as needed.
 */
#include <windows.h>

#include <system_error>

#include "updater/updater_context.h"

namespace qx::updater {

std::expected<std::filesystem::path, std::string> running_executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) {
      return std::unexpected(
          std::error_code(static_cast<int>(::GetLastError()), std::system_category()).message());
    }
    // A result equal to the buffer size means the path was cut short, so the buffer doubles and
    // the call repeats.
    if (n < path.size()) {
      path.resize(n);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace qx::updater
