#pragma once

// Small pieces every Windows backend of this folder needs: texts in the system's UTF-16, the
// last error as an error_code, and the security of owner-only files and folders. Declared on
// every platform, defined only in the Windows build.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace qx::core::win {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// GetLastError() as an error code: "exists", "not found" and "access denied" as their portable
// conditions, any other code in the system category (its message is the system's text).
std::error_code last_error();

// A security descriptor whose access list grants the current user alone full access, with
// inheritance to the contents of a folder when made for one. get() gives the
// SECURITY_ATTRIBUTES for CreateFileW and CreateDirectoryW, or null when the descriptor could
// not be built (the object then gets the folder's inherited access, as any file of the user's
// profile has).
class OwnerOnly {
 public:
  explicit OwnerOnly(bool folder);
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  void* get();  // SECURITY_ATTRIBUTES*

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qx::core::win
