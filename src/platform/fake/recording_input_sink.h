#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/input_sink.h"

namespace qx::platform::fake {

// Keeps every injected record for tests to inspect; can be told to refuse input the way
// a locked desktop refuses SendInput. Like a desktop, it remembers which keys and buttons the
// records left down, whichever injector sent them, until they are released.
class RecordingInputSink : public InputSink {
 public:
  explicit RecordingInputSink(ScreenSize screen = {1920, 1080},
                              std::optional<ScreenPoint> cursor = ScreenPoint{0, 0})
      : screen_(screen), cursor_(cursor) {}

  std::size_t inject(std::span<const SyntheticInput> batch) override;
  ScreenSize screen_size() const override;
  std::optional<ScreenPoint> cursor_position() const override;
  // Records a release of every key (first, in code order) and button still down.
  ReleasedHolds release_injected_holds() override;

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
  // What is down: keys by code with the flags of their press, buttons by the release that
  // ends them (flags, data).
  std::map<std::uint16_t, std::uint32_t> keys_down_;
  std::set<std::pair<std::uint32_t, std::int32_t>> buttons_down_;
};

}  // namespace qx::platform::fake
