#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "core/key_codes.h"
#include "platform/input_capture.h"

namespace qx::platform {

// Message ids that the low-level keyboard and mouse hooks receive (Windows values).
inline constexpr std::uint32_t kWmKeyDown = 0x0100;
inline constexpr std::uint32_t kWmKeyUp = 0x0101;
inline constexpr std::uint32_t kWmChar = 0x0102;
inline constexpr std::uint32_t kWmDeadChar = 0x0103;
inline constexpr std::uint32_t kWmSysKeyDown = 0x0104;
inline constexpr std::uint32_t kWmSysKeyUp = 0x0105;

inline constexpr std::uint32_t kWmMouseMove = 0x0200;
inline constexpr std::uint32_t kWmLButtonDown = 0x0201;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmLButtonDblClk = 0x0203;
inline constexpr std::uint32_t kWmRButtonDown = 0x0204;
inline constexpr std::uint32_t kWmRButtonUp = 0x0205;
inline constexpr std::uint32_t kWmMButtonDown = 0x0207;
inline constexpr std::uint32_t kWmMButtonUp = 0x0208;
inline constexpr std::uint32_t kWmMouseWheel = 0x020A;
inline constexpr std::uint32_t kWmXButtonDown = 0x020B;
inline constexpr std::uint32_t kWmXButtonUp = 0x020C;
inline constexpr std::uint32_t kWmMouseHWheel = 0x020E;

// One wheel notch in the units of the mouse hook's data word.
inline constexpr double kWheelDelta = 120.0;

// The modifier bits of `Key` messages, kept from the key events the capture itself sees.
// The keyboard's own state is not asked: while events are swallowed the system never
// learns of them, and a chord pressed on the peer would lose its modifiers.
class ModifierTracker {
 public:
  // The bits as they stand before the event is applied, the way a hook that reads the key
  // state sees them.
  core::ModifierBits bits() const;
  void observe(core::KeyCode vk, bool pressed);
  // Forgets every modifier: a new capture knows only the keys it sees, or is told of.
  void reset() { held_ = 0; }

 private:
  std::uint16_t held_ = 0;  // one bit per modifier key, left and right apart
};

// What one hook call decides: the event for the session, if any, and whether the rest of
// the desktop must not see it.
struct HookOutcome {
  std::optional<CapturedEvent> event;
  bool swallow = false;
};

// The portable bodies of the two hook procedures: hook messages in, captured events out.
// Keeps the previous pointer position (pointer motion is sent as a difference from it) and
// the held modifiers, both of which outlive any one capture.
class HookTranslator {
 public:
  // `code` is the hook code: negative codes are passed on without a look at the record.
  HookOutcome keyboard(int code, std::uint32_t message, core::KeyCode vk_code, bool swallow_flag);
  HookOutcome mouse(int code, std::uint32_t message, ScreenPoint point, std::uint32_t mouse_data,
                    bool swallow_flag);

  core::ModifierBits modifiers() const { return modifiers_.bits(); }
  // Starts the modifier bits afresh from the keys that are down now.
  void reset_modifiers(std::span<const core::KeyCode> held);

 private:
  ModifierTracker modifiers_;
  std::optional<ScreenPoint> previous_;
};

// The state that a hook-based capture shares between its hooks and the session: where
// events go, the swallow flag and the translator. Safe to call from any thread.
class HookHub {
 public:
  void set_sender(CaptureSender events);
  void clear_sender();
  void set_swallow(bool on) { swallow_.store(on, std::memory_order_relaxed); }
  bool swallowing() const { return swallow_.load(std::memory_order_relaxed); }
  // For a capture that starts: what an earlier capture saw of the modifiers is stale (a key
  // may have been let go while nobody watched), so the bits start from the keys down now.
  void reset_modifiers(std::span<const core::KeyCode> held = {});

  // Each translates one hook call, hands the event to the sender (dropped when there is
  // none or its receiver is gone) and returns true when the event is to be swallowed.
  bool keyboard_hook(int code, std::uint32_t message, core::KeyCode vk_code);
  bool mouse_hook(int code, std::uint32_t message, ScreenPoint point, std::uint32_t mouse_data);

 private:
  void deliver(std::optional<CapturedEvent>& event);

  std::mutex translator_mu_;
  HookTranslator translator_;
  std::mutex sender_mu_;
  CaptureSender sender_;
  std::atomic<bool> swallow_{false};
};

}  // namespace qx::platform
