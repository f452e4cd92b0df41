#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>

#include "platform/screen_capture.h"

namespace qx::platform::fake {

// A screen whose frames a test scripts. Each capture takes the next scripted result; the last
// one stays and is given again to every later capture, as a desktop that no longer changes.
// Without a script every capture fails.
class ScriptedScreenCapture : public ScreenCapture {
 public:
  ScriptedScreenCapture() = default;
  explicit ScriptedScreenCapture(RgbaFrame frame) { show(std::move(frame)); }

  std::expected<RgbaFrame, PlatformError> capture() override;

  // Queues one more result after those not yet taken.
  void show(RgbaFrame frame);
  void fail(PlatformError error = PlatformError::screen_capture("no screen"));

  // Called after every capture with its number (1 for the first), outside the fake's lock:
  // a test stops a stream from here after a given number of rounds.
  void on_capture(std::function<void(int)> hook);

  int captures() const;

 private:
  using Result = std::expected<RgbaFrame, PlatformError>;
  mutable std::mutex mu_;
  std::deque<Result> script_;
  std::function<void(int)> hook_;
  int captures_ = 0;
};

// A frame of one colour; alpha 255.
RgbaFrame solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t red,
                      std::uint8_t green, std::uint8_t blue);

// A frame that looks like a busy desktop to a run-length code: bands of colour, text-like
// noise and gradients, the same for the same seed.
RgbaFrame desktop_frame(std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);

// Paints a rectangle of `frame` (clipped to it) in one colour, as a window that changed.
void paint_rect(RgbaFrame& frame, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                std::uint32_t height, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

}  // namespace qx::platform::fake
