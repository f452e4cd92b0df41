#pragma once

// Tests that need real child processes start this test program again in a child mode: a test
// named by a filter runs and reads its part from "--qx-child=<mode>" (or, for a child started
// with arguments of another program's, from the QX_CHILD variable).

#include <windows.h>
// after windows.h
#include <shellapi.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "core/windows_support.h"

namespace qx::test {

inline std::string child_mode() {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::string mode;
  for (int i = 0; wide && i < count; ++i) {
    const std::string arg = core::win::narrow(wide[i]);
    if (arg.starts_with("--qx-child=")) mode = arg.substr(11);
  }
  if (wide) ::LocalFree(wide);
  if (mode.empty()) {
    wchar_t value[64] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"QX_CHILD", value, 64);
    if (n > 0 && n < 64) mode = core::win::narrow(std::wstring_view(value, n));
  }
  return mode;
}

inline std::string this_program() {
  wchar_t module[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, module, MAX_PATH);
  return core::win::narrow(module);
}

// The ids of the running processes whose parent is the process `parent`.
inline std::vector<DWORD> child_processes_of(DWORD parent) {
  std::vector<DWORD> out;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parent) out.push_back(entry.th32ProcessID);
  }
  ::CloseHandle(snapshot);
  return out;
}

}  // namespace qx::test
