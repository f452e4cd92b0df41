#include <fmt/format.h>
#include <windows.h>

#include <chrono>

#include "core/engine_log.h"
#include "core/private_file.h"

namespace qx::core {
namespace {

// Holds a lock on a lock file beside the log while one line is rotated and written. LockFileEx
// locks belong to the open handle, so threads of one process exclude each other as other
// processes do.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& dir)
      : handle_(::CreateFileW((dir / L"engine.log.lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (handle_ != INVALID_HANDLE_VALUE) {
      OVERLAPPED at{};
      if (!::LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
        ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
      }
    }
  }
  ~FolderLock() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      OVERLAPPED at{};
      ::UnlockFileEx(handle_, 0, 1, 0, &at);
      ::CloseHandle(handle_);
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  HANDLE handle_;
};

void rotate_if_full(const std::filesystem::path& config_folder) {
  const std::filesystem::path live = engine_log_path(config_folder);
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!::GetFileAttributesExW(live.c_str(), GetFileExInfoStandard, &info)) return;
  const std::uintmax_t size =
      (static_cast<std::uintmax_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size <= kEngineLogMaxBytes) return;
  for (int copy = kEngineLogCopies; copy >= 1; --copy) {
    const std::filesystem::path target = engine_log_copy_path(config_folder, copy);
    const std::filesystem::path source =
        copy == 1 ? live : engine_log_copy_path(config_folder, copy - 1);
    ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
}

}  // namespace

void append_engine_log(const std::filesystem::path& config_folder, std::string_view text) {
  const std::filesystem::path live = engine_log_path(config_folder);
  create_private_dirs(live.parent_path());
  const FolderLock lock(live.parent_path());
  rotate_if_full(config_folder);

  const std::string line = engine_log_line(text);

  // A reparse point in the log's place is not followed: the line would land wherever it led.
  HANDLE file = ::CreateFileW(
      live.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  // Only a plain file on disk takes lines: not a reparse point opened as itself, a folder, a
  // pipe or a device, which could take the line elsewhere or block the caller.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    ::CloseHandle(file);
    return;
  }
  DWORD written = 0;
  ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ::CloseHandle(file);
}

}  // namespace qx::core
