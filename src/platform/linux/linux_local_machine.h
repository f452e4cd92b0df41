#pragma once

#include <optional>
#include <string>

#include "platform/local_machine.h"

namespace qx::platform {

// The host name and, with an X display, the size of its screen; without one the screen is
// unknown (0 x 0).
class LinuxLocalMachine : public LocalMachine {
 public:
  LinuxLocalMachine() = default;
  // `display` as XOpenDisplay takes it; empty means DISPLAY.
  explicit LinuxLocalMachine(std::string display) : display_(std::move(display)) {}

  std::string computer_name() const override;
  ScreenSize screen_size() const override;
  core::OsKind os_kind() const override { return core::OsKind::Linux; }

 private:
  std::optional<std::string> display_;
};

}  // namespace qx::platform
