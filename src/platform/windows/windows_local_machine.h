#pragma once

#include "platform/local_machine.h"

namespace qx::platform {

// The computer's NetBIOS name and the primary screen's size as Windows reports them.
class WindowsLocalMachine : public LocalMachine {
 public:
  std::string computer_name() const override;
  ScreenSize screen_size() const override;
  core::OsKind os_kind() const override { return core::OsKind::Windows; }
};

}  // namespace qx::platform
