/*
 * Provides the Windows helpers. wide and narrow convert between UTF-8 and UTF-16 with the system
 * conversion calls. last_error maps GetLastError to portable conditions. OwnerOnly builds an
 * owner-only security descriptor from an SDDL string naming the current user's SID. The
 * constructor reads the SID from the process token, converts the SDDL text into a descriptor and
 * points its SECURITY_ATTRIBUTES at it. get() hands those attributes out only when building
 * succeeded, and the destructor frees the descriptor with LocalFree.
 */
#include <windows.h>
// after windows.h
#include <sddl.h>

#include "core/windows_support.h"

namespace qx::core::win {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call, with no buffer, returns only the length in UTF-16 units; the second fills a
  // string of exactly that size. The length is passed explicitly, so no terminator is counted or
  // stored. A failed conversion returns 0, which gives an empty result.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // Same two-call pattern: measure the UTF-8 byte count first, then fill a string of exactly that
  // size.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::error_code last_error() {
  const DWORD code = ::GetLastError();
  // The conditions callers test for portably; other codes keep the system's own text.
  switch (code) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

namespace {

// The current user's SID in its string form ("S-1-5-21-..."), or empty.
std::wstring user_sid_text() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::wstring text;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    LPWSTR sid = nullptr;
    // The SID string is allocated by the system; it is copied into text before LocalFree releases
    // it.
    if (::ConvertSidToStringSidW(user->User.Sid, &sid)) {
      text = sid;
      ::LocalFree(sid);
    }
  }
  ::CloseHandle(token);
  return text;
}

}  // namespace

struct OwnerOnly::State {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  SECURITY_ATTRIBUTES attributes{};
};

OwnerOnly::OwnerOnly(bool folder) : state_(std::make_unique<State>()) {
  const std::wstring sid = user_sid_text();
  if (sid.empty()) return;
  // A protected list (no entries inherited from the parent) with one entry: full access for
  // the user, passed on to what a folder will contain.
  const std::wstring sddl =
      std::wstring(L"D:P(A;") + (folder ? L"OICI" : L"") + L";FA;;;" + sid + L")";
  // The SDDL text reads D:P(A;OICI;FA;;;<sid>) for a folder and D:P(A;;FA;;;<sid>) for a file. On
  // failure the descriptor is reset to null, so get() returns null and the destructor frees
  // nothing.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &state_->descriptor, nullptr)) {
    state_->descriptor = nullptr;
    return;
  }
  // The API requires nLength to hold the structure's size. bInheritHandle FALSE keeps handles made
  // with these attributes out of child processes.
  state_->attributes.nLength = sizeof state_->attributes;
  state_->attributes.lpSecurityDescriptor = state_->descriptor;
  state_->attributes.bInheritHandle = FALSE;
}

OwnerOnly::~OwnerOnly() {
  if (state_->descriptor) ::LocalFree(state_->descriptor);
}

void* OwnerOnly::get() {
  return state_->descriptor ? &state_->attributes : nullptr;
}

}  // namespace qx::core::win
