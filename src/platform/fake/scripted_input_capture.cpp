/*
 * Feeds scripted key and mouse messages to a HookHub as installed hooks would, but only while the
 * capture runs. start() hands the hub the event sender and stop() takes it away. warp() moves the
 * scripted pointer through the same path as move_to(), so the capture sees a pointer move, and
 * records the warp afterwards. A start failure applies once, while a warp failure lasts until
 * cleared. running_ and starts_ are atomics, and the pointer, warps and failures are under mu_.
 */
#include "platform/fake/scripted_input_capture.h"

namespace qx::platform::fake {

std::expected<void, PlatformError> ScriptedInputCapture::start(CaptureSender events) {
  std::optional<PlatformError> failure;
  {
    std::lock_guard lock(mu_);
    // Taking the failure out makes it apply to exactly one start.
    failure = std::exchange(start_failure_, std::nullopt);
  }
  if (failure) {
    // A failed start leaves the capture stopped even if it was running, so later messages go
    // nowhere.
    running_ = false;
    return std::unexpected(std::move(*failure));
  }
  // The hub's modifier state is reset only when starting from stopped; a second start while
  // running keeps it and only swaps the sender.
  if (!running_) hub_.reset_modifiers();
  hub_.set_sender(std::move(events));
  running_ = true;
  ++starts_;
  return {};
}

void ScriptedInputCapture::stop() {
  running_ = false;
  hub_.clear_sender();
}

std::expected<void, std::string> ScriptedInputCapture::warp(ScreenPoint to) {
  {
    std::lock_guard lock(mu_);
    // A failing warp neither moves the pointer nor is recorded.
    if (warp_failure_) return std::unexpected(*warp_failure_);
  }
  // The pointer moves even while stopped; only the message is dropped then.
  move_to(to);
  // Recorded once the capture has reported the move, so that a script which waits for a warp
  // never races the warp's own pointer event.
  std::lock_guard lock(mu_);
  warps_.push_back(to);
  return {};
}

void ScriptedInputCapture::fail_next_start(PlatformError error) {
  std::lock_guard lock(mu_);
  start_failure_ = std::move(error);
}

void ScriptedInputCapture::fail_warps(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  warp_failure_ = std::move(text);
}

bool ScriptedInputCapture::key_message(std::uint32_t message, std::uint32_t vk) {
  if (!running_) return false;
  return hub_.keyboard_hook(0, message, vk);
}

bool ScriptedInputCapture::mouse_message(std::uint32_t message, ScreenPoint at,
                                         std::uint32_t mouse_data) {
  if (!running_) return false;
  return hub_.mouse_hook(0, message, at, mouse_data);
}

bool ScriptedInputCapture::key(std::uint32_t vk, bool pressed) {
  return key_message(pressed ? kWmKeyDown : kWmKeyUp, vk);
}

bool ScriptedInputCapture::move_to(ScreenPoint to) {
  {
    std::lock_guard lock(mu_);
    // Updated before the message is sent so that later button and wheel calls happen at this
    // point.
    pointer_ = to;
  }
  return mouse_message(kWmMouseMove, to);
}

bool ScriptedInputCapture::button(net::ButtonCode code, bool pressed) {
  static constexpr std::uint32_t kDown[] = {kWmLButtonDown, kWmRButtonDown, kWmMButtonDown,
                                            kWmXButtonDown, kWmXButtonDown};
  static constexpr std::uint32_t kUp[] = {kWmLButtonUp, kWmRButtonUp, kWmMButtonUp, kWmXButtonUp,
                                          kWmXButtonUp};
  const auto index = static_cast<std::size_t>(code);
  // Codes 0 to 4 map to left, right, middle and the two X buttons; anything higher sends nothing
  // and returns false.
  if (index >= std::size(kDown)) return false;
  // The X buttons carry their number, 1 or 2, in the upper half of the data word.
  const std::uint32_t x_button = index >= 3 ? static_cast<std::uint32_t>(index - 2) << 16 : 0;
  return mouse_message(pressed ? kDown[index] : kUp[index], pointer(), x_button);
}

bool ScriptedInputCapture::wheel(std::int16_t amount) {
  // The signed amount goes through 16 bits into the upper half: -120 becomes 0xFF88, so the data
  // word is 0xFF880000.
  return mouse_message(kWmMouseWheel, pointer(),
                       static_cast<std::uint32_t>(static_cast<std::uint16_t>(amount)) << 16);
}

bool ScriptedInputCapture::hwheel(std::int16_t amount) {
  return mouse_message(kWmMouseHWheel, pointer(),
                       static_cast<std::uint32_t>(static_cast<std::uint16_t>(amount)) << 16);
}

ScreenPoint ScriptedInputCapture::pointer() const {
  std::lock_guard lock(mu_);
  return pointer_;
}

std::vector<ScreenPoint> ScriptedInputCapture::warps() const {
  std::lock_guard lock(mu_);
  return warps_;
}

std::size_t ScriptedInputCapture::warp_count() const {
  std::lock_guard lock(mu_);
  return warps_.size();
}

}  // namespace qx::platform::fake
