#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "platform/input_capture.h"

namespace qx::platform {

struct X11CaptureOptions {
  // How often the pointer is looked at between input events, so that moves no device
  // reported (another program warping the pointer) are seen too.
  std::chrono::milliseconds pointer_poll{16};
};

// Keyboard and mouse of an X display, read from the raw input events of XInput 2 on the
// root window, which every device sends, synthetic ones included. Each event is turned into
// the hook call that Windows would have made and goes through the shared hook translation,
// so the session sees the same events on both systems. Swallowing grabs the master devices:
// raw events still arrive, and the rest of the desktop sees nothing. The events are read by
// a thread of the capture's own, started by `start` and joined by `stop`.
class X11InputCapture : public InputCapture {
 public:
  // Connects to the display (empty: DISPLAY). Fails when it cannot be opened.
  static std::expected<std::unique_ptr<X11InputCapture>, std::string> open(
      const std::string& display, X11CaptureOptions options = {});
  ~X11InputCapture() override;

  std::expected<void, PlatformError> start(CaptureSender events) override;
  void stop() override;
  void set_swallow(bool on) override;
  bool swallowing() const override;
  std::expected<void, std::string> warp(ScreenPoint to) override;

 private:
  class Impl;
  explicit X11InputCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::platform
