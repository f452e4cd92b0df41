#include "platform/fake/recording_input_sink.h"

namespace qx::platform::fake {

std::size_t RecordingInputSink::inject(std::span<const SyntheticInput> batch) {
  std::lock_guard lock(mu_);
  if (refusing_) return 0;
  records_.insert(records_.end(), batch.begin(), batch.end());
  return batch.size();
}

ScreenSize RecordingInputSink::screen_size() const {
  std::lock_guard lock(mu_);
  return screen_;
}

std::optional<ScreenPoint> RecordingInputSink::cursor_position() const {
  std::lock_guard lock(mu_);
  return cursor_;
}

void RecordingInputSink::set_refusing(bool refusing) {
  std::lock_guard lock(mu_);
  refusing_ = refusing;
}

void RecordingInputSink::set_screen(ScreenSize screen) {
  std::lock_guard lock(mu_);
  screen_ = screen;
}

void RecordingInputSink::set_cursor(std::optional<ScreenPoint> cursor) {
  std::lock_guard lock(mu_);
  cursor_ = cursor;
}

std::vector<SyntheticInput> RecordingInputSink::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

void RecordingInputSink::clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

}  // namespace qx::platform::fake
