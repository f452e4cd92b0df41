#include <fmt/core.h>
#include <windows.h>

#include "core/windows_support.h"
#include "updater/helper_steps.h"
#include "updater/replace_file.h"

namespace qx::updater {
namespace {

std::error_code write_new_file(const std::filesystem::path& path, std::string_view content) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return core::win::last_error();
  std::error_code error;
  while (!content.empty()) {
    DWORD n = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    if (!::WriteFile(file, content.data(), chunk, &n, nullptr)) {
      error = core::win::last_error();
      break;
    }
    content.remove_prefix(n);
  }
  if (!error && !::FlushFileBuffers(file)) error = core::win::last_error();
  if (!::CloseHandle(file) && !error) error = core::win::last_error();
  return error;
}

}  // namespace

bool can_open_for_writing(const std::filesystem::path& path) {
  // No creation, no truncation, no sharing: the image of a running program refuses this.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  return true;
}

std::expected<std::filesystem::path, std::string> write_with_backup(
    std::string_view content, const std::filesystem::path& target) {
  const std::filesystem::path backup = backup_path_of(target);
  std::error_code ignored;
  std::filesystem::remove(backup, ignored);

  // A running executable cannot be written or deleted, but it can be renamed within its
  // volume: the old one moves aside and the new one takes its name.
  const bool had_target = ::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
  if (had_target && !::MoveFileExW(target.c_str(), backup.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return std::unexpected(fmt::format("挪不开旧版本文件：{}", core::win::last_error().message()));
  }

  if (const std::error_code error = write_new_file(target, content)) {
    ::DeleteFileW(target.c_str());
    if (had_target) ::MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
    return std::unexpected(fmt::format("写入新版本失败，已恢复旧版本：{}", error.message()));
  }
  return backup;
}

}  // namespace qx::updater
