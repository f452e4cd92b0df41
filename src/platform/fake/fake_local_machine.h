#pragma once

#include <string>

#include "platform/local_machine.h"

namespace qx::platform::fake {

// A computer whose name, screen and OS a test chooses.
struct FakeLocalMachine : LocalMachine {
  std::string name = "TEST-PC";
  ScreenSize screen{1920, 1080};
  core::OsKind os = core::OsKind::Windows;

  std::string computer_name() const override { return name; }
  ScreenSize screen_size() const override { return screen; }
  core::OsKind os_kind() const override { return os; }
};

}  // namespace qx::platform::fake
