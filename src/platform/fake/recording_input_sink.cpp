/*
 * Appends each injected batch to a list and tracks which keys and buttons the records leave down.
 * This lets release_injected_holds append the matching releases and forget them. While refusing,
 * neither injection nor release records or tracks anything. All state is under one mutex, and
 * clear() drops only the recorded list, so holds survive it.
 */
#include "platform/fake/recording_input_sink.h"

#include <array>

namespace qx::platform::fake {
namespace {

struct ButtonFlags {
  std::uint32_t press;
  std::uint32_t release;
};
// Pairs each button's press flag with the release flag that ends it. The release flag is also the
// key under which a held button is stored.
constexpr std::array<ButtonFlags, 4> kButtonFlags = {{
    {kMouseLeftDown, kMouseLeftUp},
    {kMouseRightDown, kMouseRightUp},
    {kMouseMiddleDown, kMouseMiddleUp},
    {kMouseXDown, kMouseXUp},
}};

}  // namespace

std::size_t RecordingInputSink::inject(std::span<const SyntheticInput> batch) {
  std::lock_guard lock(mu_);
  // Zero records accepted, and the held keys and buttons are left as they were.
  if (refusing_) return 0;
  records_.insert(records_.end(), batch.begin(), batch.end());
  for (const SyntheticInput& record : batch) {
    if (const auto* key = std::get_if<KeyboardInput>(&record)) {
      // A release forgets the key. A press stores its flags, and a repeated press only overwrites
      // them.
      if (key->flags & kKeyUp) {
        keys_down_.erase(key->vk);
      } else {
        keys_down_[key->vk] = key->flags;
      }
    } else if (const auto* mouse = std::get_if<MouseInput>(&record)) {
      for (const ButtonFlags& b : kButtonFlags) {
        // Only the X buttons keep their data word, so X1 and X2 held together are two entries. For
        // other buttons the data is 0, so any press and release of the same button match.
        const std::int32_t data = b.press == kMouseXDown ? mouse->mouse_data : 0;
        // A press and release in one record insert and then erase, which leaves the button up.
        if (mouse->flags & b.press) buttons_down_.insert({b.release, data});
        if (mouse->flags & b.release) buttons_down_.erase({b.release, data});
      }
    }
  }
  return batch.size();
}

ReleasedHolds RecordingInputSink::release_injected_holds() {
  std::lock_guard lock(mu_);
  if (refusing_) return {};
  // Counts are taken before the releases are appended and the tracking is cleared.
  const ReleasedHolds released{keys_down_.size(), buttons_down_.size()};
  // Keys are released in ascending code order, each with the flags of its press plus the key-up
  // flag.
  for (const auto& [vk, flags] : keys_down_)
    records_.push_back(KeyboardInput{vk, 0, flags | kKeyUp});
  // Buttons follow the keys, each as a mouse record carrying its release flag and the X button's
  // data.
  for (const auto& [release, data] : buttons_down_)
    records_.push_back(MouseInput{0, 0, data, release});
  keys_down_.clear();
  buttons_down_.clear();
  return released;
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
