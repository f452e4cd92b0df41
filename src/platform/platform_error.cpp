/*
 * Formats each error kind into one sentence, using `what` or the sent and requested counts as the
 * kind needs.
 */
#include "platform/platform_error.h"

#include <fmt/format.h>

namespace qx::platform {

std::string PlatformError::display() const {
  switch (kind) {
    case Kind::HookInstall:
      return fmt::format("failed to install {} hook", what);
    case Kind::SendInput:
      return fmt::format("SendInput sent {} of {} inputs", sent, requested);
    case Kind::Unsupported:
      return fmt::format("unsupported on Windows stage: {}", what);
    case Kind::CaptureDied:
      return "input capture thread ended before the hooks were installed";
    case Kind::ScreenCapture:
      return fmt::format("screen capture failed: {}", what);
  }
  // Reached only when kind holds a value outside the enumerators, which then shows as empty text.
  return {};
}

}  // namespace qx::platform
