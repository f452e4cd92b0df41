#pragma once

#include "platform/local_machine.h"

namespace qx::platform {

// The host name and, until the X11 layer reports the real one, a fixed screen size.
class LinuxLocalMachine : public LocalMachine {
 public:
  std::string computer_name() const override;
  ScreenSize screen_size() const override;
  core::OsKind os_kind() const override { return core::OsKind::Linux; }
};

}  // namespace qx::platform
