/*
 * Creates new files on Win32 through CreateFileW with CREATE_NEW. The private variant passes the
 * security attributes from win::OwnerOnly at creation and writes in bounded chunks.
 */
#include <windows.h>

#include "core/new_private_file.h"
#include "core/windows_support.h"

namespace qx::core {

std::error_code write_new_private_file(const std::filesystem::path& path,
                                       std::string_view content) {
  win::OwnerOnly security(false);
  // CREATE_NEW refuses an existing name, and a planted link or junction is an existing name.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0,
                              static_cast<SECURITY_ATTRIBUTES*>(security.get()), CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win::last_error();
  std::error_code error;
  while (!content.empty()) {
    DWORD written = 0;
    // One WriteFile call takes a DWORD count, so chunks are capped at 1 GiB: 3 GiB of content
    // takes three calls.
    const auto n = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
    // Zero bytes written is treated as failure, since the loop would otherwise never end.
    if (!::WriteFile(file, content.data(), n, &written, nullptr) || written == 0) {
      error = win::last_error();
      break;
    }
    content.remove_prefix(written);
  }
  ::CloseHandle(file);
  // The handle is closed first; CREATE_NEW guarantees that this call made the file it deletes.
  if (error) ::DeleteFileW(path.c_str());
  return error;
}

std::error_code create_new_file(const std::filesystem::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win::last_error();
  ::CloseHandle(file);
  return {};
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

}  // namespace qx::core
