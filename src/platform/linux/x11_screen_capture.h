#pragma once

#include <optional>
#include <string>

#include "platform/linux/x11_connection.h"
#include "platform/screen_capture.h"

namespace qx::platform {

// The X display's root window as the screen stream captures it, read with XGetImage and
// scaled as every capture is. The display is opened at the first capture and again after it
// went away, so a stream started before the desktop came up begins once it is there.
// Used by one thread at a time.
class X11ScreenCapture : public ScreenCapture {
 public:
  // `display` as XOpenDisplay takes it; empty means DISPLAY.
  explicit X11ScreenCapture(std::string display = {}) : display_(std::move(display)) {}

  std::expected<RgbaFrame, PlatformError> capture() override;

 private:
  std::string display_;
  std::optional<x11::Connection> connection_;
};

}  // namespace qx::platform
