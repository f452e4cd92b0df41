#include "platform/linux/headless_input.h"

#include <fmt/format.h>

namespace qx::platform {

std::expected<void, PlatformError> HeadlessInputCapture::start(CaptureSender) {
  return std::unexpected(PlatformError::unsupported(
      fmt::format("keyboard and mouse capture without a display ({})", reason_)));
}

std::expected<void, std::string> HeadlessInputCapture::warp(ScreenPoint) {
  return std::unexpected(fmt::format("no display to move the pointer on ({})", reason_));
}

}  // namespace qx::platform
