#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/input_capture.h"

namespace qx::platform {

// Keyboard and mouse of the Windows desktop, read with the low-level hooks (WH_KEYBOARD_LL and
// WH_MOUSE_LL), which see every key and pointer event before any window does, synthetic ones
// included, and can keep it from the desktop. The hooks live on a thread of the capture's own
// that pumps its message queue: `start` returns once both are installed, `stop` ends the pump
// and joins the thread. Each hook call goes through the shared hook translation.
class WindowsInputCapture : public InputCapture {
 public:
  WindowsInputCapture();
  ~WindowsInputCapture() override;

  std::expected<void, PlatformError> start(CaptureSender events) override;
  void stop() override;
  void set_swallow(bool on) override;
  bool swallowing() const override;
  std::expected<void, std::string> warp(ScreenPoint to) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether this desktop lets a program install the low-level hooks: installs both on a short-lived
// thread and removes them again. The text says why not.
std::expected<void, PlatformError> check_input_hooks();

}  // namespace qx::platform
