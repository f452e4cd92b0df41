#pragma once

#include <cstdint>
#include <string>

namespace qx::platform {

// The error of the input, clipboard and screen layer. `display()` is the text that logs
// and session errors show.
struct PlatformError {
  enum class Kind {
    HookInstall,    // `what` names the hook: "keyboard" or "mouse"
    SendInput,      // `sent` of `requested` records went in
    Unsupported,    // `what` names what cannot be done
    CaptureDied,    // the capture thread ended before it could say whether it runs
    ScreenCapture,  // `what` names the step of a screen capture that failed
  };

  Kind kind = Kind::Unsupported;
  std::string what;
  std::uint32_t sent = 0;
  std::uint32_t requested = 0;

  static PlatformError hook_install(std::string hook) {
    return {Kind::HookInstall, std::move(hook)};
  }
  static PlatformError send_input(std::uint32_t sent, std::uint32_t requested) {
    return {Kind::SendInput, {}, sent, requested};
  }
  static PlatformError unsupported(std::string what) {
    return {Kind::Unsupported, std::move(what)};
  }
  static PlatformError capture_died() { return {Kind::CaptureDied}; }
  static PlatformError screen_capture(std::string step) {
    return {Kind::ScreenCapture, std::move(step)};
  }

  std::string display() const;

  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

}  // namespace qx::platform
