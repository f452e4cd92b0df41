#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/input_sink.h"

namespace qx::platform::fake {

// Keeps every injected record for tests to inspect; can be told to refuse input the way
// a locked desktop refuses SendInput.
class RecordingInputSink : public InputSink {
 public:
  explicit RecordingInputSink(ScreenSize screen = {1920, 1080},
                              std::optional<ScreenPoint> cursor = ScreenPoint{0, 0})
      : screen_(screen), cursor_(cursor) {}

  std::size_t inject(std::span<const SyntheticInput> batch) override;
  ScreenSize screen_size() const override;
  std::optional<ScreenPoint> cursor_position() const override;

  void set_refusing(bool refusing);
  void set_screen(ScreenSize screen);
  void set_cursor(std::optional<ScreenPoint> cursor);
  std::vector<SyntheticInput> records() const;
  void clear();

 private:
  mutable std::mutex mu_;
  ScreenSize screen_;
  std::optional<ScreenPoint> cursor_;
  bool refusing_ = false;
  std::vector<SyntheticInput> records_;
};

}  // namespace qx::platform::fake
