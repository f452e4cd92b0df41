#pragma once

#include <atomic>
#include <string>

#include "platform/input_capture.h"
#include "platform/input_sink.h"

namespace qx::platform {

// The input of a machine without a display. The engine runs as usual; what needs a keyboard
// and mouse fails where it is asked for: a capture never starts, and every injected record
// is refused, which a controlled session reports as a failed injection probe.
class HeadlessInputCapture : public InputCapture {
 public:
  // `reason` says why there is no display ("DISPLAY is not set").
  explicit HeadlessInputCapture(std::string reason) : reason_(std::move(reason)) {}

  std::expected<void, PlatformError> start(CaptureSender events) override;
  void stop() override {}
  void set_swallow(bool on) override { swallow_.store(on); }
  bool swallowing() const override { return swallow_.load(); }
  std::expected<void, std::string> warp(ScreenPoint to) override;

 private:
  std::string reason_;
  std::atomic<bool> swallow_{false};
};

class HeadlessInputSink : public InputSink {
 public:
  std::size_t inject(std::span<const SyntheticInput>) override { return 0; }
  ScreenSize screen_size() const override { return {}; }
  std::optional<ScreenPoint> cursor_position() const override { return std::nullopt; }
};

}  // namespace qx::platform
