#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/hook_translation.h"
#include "platform/input_capture.h"

namespace qx::platform::fake {

// A capture driven by a script instead of a keyboard and mouse. Scripted input goes through
// the same hook translation and swallow decisions as the hook-based capture, and the
// pointer is kept where the script and the warps put it. A warp is seen by the capture as
// a pointer move, as the system's own cursor moves are.
class ScriptedInputCapture : public InputCapture {
 public:
  explicit ScriptedInputCapture(ScreenPoint pointer = {0, 0}) : pointer_(pointer) {}

  std::expected<void, PlatformError> start(CaptureSender events) override;
  void stop() override;
  void set_swallow(bool on) override { hub_.set_swallow(on); }
  bool swallowing() const override { return hub_.swallowing(); }
  std::expected<void, std::string> warp(ScreenPoint to) override;

  // The next start fails with this error.
  void fail_next_start(PlatformError error);
  // Warps fail with this text until cleared.
  void fail_warps(std::optional<std::string> text);

  // One hook call each. True when the event was kept from the rest of the desktop; while no
  // capture runs the hooks are not installed and nothing is sent or kept.
  bool key_message(std::uint32_t message, std::uint32_t vk);
  bool mouse_message(std::uint32_t message, ScreenPoint at, std::uint32_t mouse_data = 0);

  // Convenience forms over the two above.
  bool key(std::uint32_t vk, bool pressed);
  bool move_to(ScreenPoint to);
  bool button(net::ButtonCode code, bool pressed);
  bool wheel(std::int16_t amount);  // vertical, in data units: 120 per notch
  bool hwheel(std::int16_t amount);

  ScreenPoint pointer() const;
  std::vector<ScreenPoint> warps() const;
  std::size_t warp_count() const;
  bool running() const { return running_.load(); }
  int starts() const { return starts_.load(); }

 private:
  HookHub hub_;
  std::atomic<bool> running_{false};
  std::atomic<int> starts_{0};

  mutable std::mutex mu_;
  ScreenPoint pointer_;
  std::vector<ScreenPoint> warps_;
  std::optional<PlatformError> start_failure_;
  std::optional<std::string> warp_failure_;
};

}  // namespace qx::platform::fake
