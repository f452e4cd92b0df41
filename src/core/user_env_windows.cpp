/*
 * Reads environment values and the profile folder on Windows. wide_env fetches a variable as
 * UTF-16 with two calls, one for the size and one for the text. unicode_env turns the value into
 * UTF-8 only when it has no unpaired surrogate, so no character is replaced. home_dir keeps the
 * UTF-16 value as a path and never converts it.
 */
#include <windows.h>

#include "core/user_env.h"
#include "core/windows_support.h"

namespace qx::core {
namespace {

// The variable as the system keeps it (UTF-16); none when unset. An empty value is a value.
std::optional<std::wstring> wide_env(const wchar_t* name) {
  ::SetLastError(ERROR_SUCCESS);
  // Called with size 0, the function reports the buffer size needed, terminator included. Clearing
  // the last error beforehand means a zero result can be told apart as not-found.
  const DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) {
    // A zero result with any error other than not-found is treated as an empty value.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(needed, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), needed);
  // On success got excludes the terminator and is below needed. If the value grew between the two
  // calls, got is not below needed and the result is empty.
  value.resize(got < needed ? got : 0);
  return value;
}

bool has_unpaired_surrogate(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return true;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> unicode_env(const char* name) {
  const auto value = wide_env(win::wide(name).c_str());
  // Values that would need a replacement character are refused rather than changed.
  if (!value || has_unpaired_surrogate(*value)) return std::nullopt;
  return win::narrow(*value);
}

std::filesystem::path home_dir() {
  // The profile path goes straight into a path from UTF-16, so it is not subject to the surrogate
  // check.
  if (const auto profile = wide_env(L"USERPROFILE"); profile && !profile->empty()) {
    return std::filesystem::path(*profile);
  }
  return {};
}

}  // namespace qx::core
