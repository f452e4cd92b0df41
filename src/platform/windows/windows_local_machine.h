#pragma once

#include <optional>
#include <string>

#include "platform/local_machine.h"

namespace qx::platform {

// The computer's NetBIOS name and the primary screen's size as Windows reports them.
class WindowsLocalMachine : public LocalMachine {
 public:
  std::string computer_name() const override;
  ScreenSize screen_size() const override;
  core::OsKind os_kind() const override { return core::OsKind::Windows; }
};

// The name GetComputerNameW gave (UTF-8), or, when the call failed, the COMPUTERNAME variable
// of the environment when it is set and valid text; else the empty text.
std::string computer_name_or_environment(std::optional<std::string> system_name);

}  // namespace qx::platform
