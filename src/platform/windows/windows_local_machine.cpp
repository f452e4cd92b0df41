/*
 * Reports the computer name, from GetComputerNameW or else the COMPUTERNAME environment variable,
 * and the primary screen's size, which is empty when either metric is not positive.
 */
#include "platform/windows/windows_local_machine.h"

#include <windows.h>

#include "core/user_env.h"
#include "core/windows_support.h"

namespace qx::platform {

std::string computer_name_or_environment(std::optional<std::string> system_name) {
  if (system_name) return std::move(*system_name);
  return core::unicode_env("COMPUTERNAME").value_or("");
}

std::string WindowsLocalMachine::computer_name() const {
  wchar_t name[256] = {};
  // Capacity in characters; on success it becomes the name's length without the terminator, which
  // the view below uses.
  DWORD size = 256;
  std::optional<std::string> system_name;
  if (::GetComputerNameW(name, &size))
    system_name = core::win::narrow(std::wstring_view(name, size));
  return computer_name_or_environment(std::move(system_name));
}

ScreenSize WindowsLocalMachine::screen_size() const {
  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  if (width <= 0 || height <= 0) return {};
  return ScreenSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace qx::platform
