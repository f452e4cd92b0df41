/*
 * Windows version of the same helpers, using wide-character paths and security attributes from
 * win::OwnerOnly in place of permission bits. Writing creates a new temporary file with no
 * sharing, flushes it and moves it over the target with MOVEFILE_REPLACE_EXISTING. Reading opens
 * with full sharing, accepts only disk files and keeps the byte bound while reading. HandleCloser
 * closes a handle on early returns unless its handle was first reset to INVALID_HANDLE_VALUE.
 */
#include <fmt/format.h>
#include <windows.h>

#include "core/nonce.h"
#include "core/private_file.h"
#include "core/windows_support.h"

namespace qx::core {
namespace {

struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

// WriteFile takes a DWORD count, so each call asks for at most 1 GiB (1u << 30), and a partial
// write leaves the rest for the next pass. Three GiB of text needs at least three calls.
std::error_code write_all(HANDLE file, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    const auto n = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!::WriteFile(file, text.data(), n, &written, nullptr)) return win::last_error();
    text.remove_prefix(written);
  }
  return {};
}

}  // namespace

// Any failure of GetFileAttributesW is treated as a missing folder, so creation goes ahead and a
// different cause surfaces from CreateDirectoryW instead.
std::error_code create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  const DWORD attributes = ::GetFileAttributesW(dir.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY)
               ? std::error_code{}
               : std::make_error_code(std::errc::not_a_directory);
  }
  // Ancestors are created before dir; the parent_path of a root is the root itself, which stops
  // the recursion.
  if (const std::filesystem::path parent = dir.parent_path(); parent != dir) {
    if (std::error_code error = create_private_dirs(parent)) return error;
  }
  win::OwnerOnly security(true);
  // ERROR_ALREADY_EXISTS counts as success, for instance when another process created the folder
  // in the meantime.
  if (!::CreateDirectoryW(dir.c_str(), static_cast<SECURITY_ATTRIBUTES*>(security.get())) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return win::last_error();
  }
  return {};
}

std::expected<void, std::error_code> write_text_file(const std::filesystem::path& path,
                                                     std::string_view text) {
  if (std::error_code error = create_private_dirs(path.parent_path())) {
    return std::unexpected(error);
  }
  // A fresh name created exclusively: never an existing file or a link planted in its place.
  win::OwnerOnly security(false);
  std::filesystem::path temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  // Up to 8 fresh names are tried, and only ERROR_FILE_EXISTS leads to another attempt. Share mode
  // 0 keeps anyone else from opening the temporary file while it is written.
  for (int attempt = 0; attempt < 8 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = path;
    temp += fmt::format(".{:016x}.tmp", make_nonce());
    file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0,
                         static_cast<SECURITY_ATTRIBUTES*>(security.get()), CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
      return std::unexpected(win::last_error());
    }
  }
  if (file == INVALID_HANDLE_VALUE) {
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  }
  HandleCloser closer{file};

  std::error_code error = write_all(file, text);
  if (!error && !::FlushFileBuffers(file)) error = win::last_error();
  // The handle is closed before the move and before any delete, whether or not writing succeeded.
  // A close error is recorded only when nothing failed earlier.
  closer.handle = INVALID_HANDLE_VALUE;
  if (!::CloseHandle(file) && !error) error = win::last_error();
  // MOVEFILE_WRITE_THROUGH makes the call return only once the move has been written to disk.
  if (!error && !::MoveFileExW(temp.c_str(), path.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = win::last_error();
  }
  if (error) {
    ::DeleteFileW(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path,
                                                           std::size_t max_bytes) {
  // Others may write the file meanwhile (they replace it whole, by renaming).
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error());
  HandleCloser closer{file};
  // A pipe or device in a file's place is no document, and reading it could block for ever.
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const auto too_large = std::make_error_code(std::errc::file_too_large);
  LARGE_INTEGER size{};
  // Refuses early on the size at open time; the loop below keeps the bound if the file grows.
  if (!::GetFileSizeEx(file, &size)) return std::unexpected(win::last_error());
  if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) return std::unexpected(too_large);
  std::string text;
  text.reserve(static_cast<std::size_t>(size.QuadPart));
  char buffer[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      return std::unexpected(win::last_error());
    }
    // ReadFile succeeding with 0 bytes marks the end of the file.
    if (n == 0) break;
    // The file may grow while it is read.
    if (n > max_bytes - text.size()) return std::unexpected(too_large);
    text.append(buffer, n);
  }
  return text;
}

}  // namespace qx::core
