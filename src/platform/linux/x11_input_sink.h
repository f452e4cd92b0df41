#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/input_sink.h"
#include "platform/linux/x11_injected_input.h"

namespace qx::platform {

// Synthetic input for an X display through XTest: the SendInput-level records are turned
// back into pointer motion, button presses and key presses of the matching keycodes. The
// screen is the root window, so absolute coordinates span the whole display.
class X11InputSink : public InputSink {
 public:
  // Connects to the display (empty: DISPLAY). Fails when it cannot be opened; a display
  // without XTest opens, and then refuses every record. Each action is recorded in `echoes`
  // (when given) before it goes in, so that this display's capture knows its echo.
  static std::expected<std::unique_ptr<X11InputSink>, std::string> open(
      const std::string& display, std::shared_ptr<x11::InjectedInputLog> echoes = {});
  ~X11InputSink() override;

  std::size_t inject(std::span<const SyntheticInput> batch) override;
  ScreenSize screen_size() const override;
  std::optional<ScreenPoint> cursor_position() const override;
  // Releases what the XTest devices hold, whichever client pressed it: the server keeps
  // their state apart from that of the real keyboards and mice, so what the user holds stays.
  ReleasedHolds release_injected_holds() override;

 private:
  class Impl;
  explicit X11InputSink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::platform
