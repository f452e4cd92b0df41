#include "platform/windows/windows_local_machine.h"

#include <windows.h>

#include "core/windows_support.h"

namespace qx::platform {

std::string WindowsLocalMachine::computer_name() const {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &size)) return {};
  return core::win::narrow(std::wstring_view(name, size));
}

ScreenSize WindowsLocalMachine::screen_size() const {
  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  if (width <= 0 || height <= 0) return {};
  return ScreenSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace qx::platform
