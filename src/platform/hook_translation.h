#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>

#include "core/key_codes.h"
#include "platform/input_capture.h"
#include "platform/input_sink.h"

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

// Where the press of each key or button that is down went: to the local desktop (the hook
// let it through) or to the session while it swallowed input (for the peer). A release goes
// where its press went, so that swallowing that starts while something is held never keeps
// the release from the desktop that saw the press.
template <typename Code>
class PressRoutes {
 public:
  struct Release {
    bool swallow;  // keep it from the local desktop
    bool report;   // hand it to the session
  };
  void press(Code code, bool swallowed) { (swallowed ? peer_ : local_).insert(code); }
  // `held_here`: the system itself shows the key down, so its press reached this desktop even
  // if no hook call reported it (one that timed out, say).
  Release release(Code code, bool swallow_flag, bool held_here = false) {
    const bool local = (local_.erase(code) > 0) || held_here;
    const bool peer = peer_.erase(code) > 0;
    // A press that reached the desktop gets its release there; the session hears of it only
    // when it also got a press (an auto-repeat while swallowing), since the peer has nothing
    // to let go of otherwise.
    if (swallow_flag && local) return {.swallow = false, .report = peer};
    return {.swallow = swallow_flag, .report = true};
  }
  void reset(std::span<const Code> local_down) {
    local_.clear();
    peer_.clear();
    local_.insert(local_down.begin(), local_down.end());
  }

 private:
  std::set<Code> local_;
  std::set<Code> peer_;
};

// The virtual-key code of a mouse button, as the key state knows it.
core::KeyCode button_virtual_key(net::ButtonCode button);

// What one hook call decides: the event for the session, if any, and whether the rest of
// the desktop must not see it.
struct HookOutcome {
  std::optional<CapturedEvent> event;
  bool swallow = false;
};

// The portable bodies of the two hook procedures: hook messages in, captured events out.
// Keeps the previous pointer position (pointer motion is sent as a difference from it), the
// held modifiers and where each held key and button went, all of which outlive any one
// capture. Records whose extra information is kOwnInjectionMark are this program's own
// injection on a peer's behalf: they pass to the desktop unreported and unswallowed, so that
// a peer driving this machine never drives its crossing.
class HookTranslator {
 public:
  // `code` is the hook code: negative codes are passed on without a look at the record.
  HookOutcome keyboard(int code, std::uint32_t message, core::KeyCode vk_code, bool swallow_flag,
                       std::uintptr_t extra_info = 0);
  HookOutcome mouse(int code, std::uint32_t message, ScreenPoint point, std::uint32_t mouse_data,
                    bool swallow_flag, std::uintptr_t extra_info = 0);

  core::ModifierBits modifiers() const { return modifiers_.bits(); }
  // Starts afresh from the keys and buttons that are down now: their modifier bits, and that
  // their presses went to the local desktop.
  void reset_held(std::span<const core::KeyCode> keys,
                  std::span<const net::ButtonCode> buttons = {});
  // How to ask the system whether a virtual key (a mouse button by its virtual-key code) is
  // down, as it stands before the event at hand; asked for releases while swallowing.
  void set_system_key_state(std::function<bool(core::KeyCode)> down) {
    system_down_ = std::move(down);
  }

 private:
  bool held_here(core::KeyCode vk, bool swallow_flag) const {
    return swallow_flag && system_down_ && system_down_(vk);
  }

  std::function<bool(core::KeyCode)> system_down_;
  ModifierTracker modifiers_;
  PressRoutes<core::KeyCode> keys_;
  PressRoutes<net::ButtonCode> buttons_;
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
  // For a capture that starts: what an earlier capture saw of the keys is stale (a key may
  // have been let go while nobody watched), so it starts from the keys and buttons down now.
  void reset_held(std::span<const core::KeyCode> keys,
                  std::span<const net::ButtonCode> buttons = {});
  // The same for a capture that learns only of the modifiers down now.
  void reset_modifiers(std::span<const core::KeyCode> held = {}) { reset_held(held); }
  void set_system_key_state(std::function<bool(core::KeyCode)> down);

  // Each translates one hook call, hands the event to the sender (dropped when there is
  // none or its receiver is gone) and returns true when the event is to be swallowed.
  bool keyboard_hook(int code, std::uint32_t message, core::KeyCode vk_code,
                     std::uintptr_t extra_info = 0);
  bool mouse_hook(int code, std::uint32_t message, ScreenPoint point, std::uint32_t mouse_data,
                  std::uintptr_t extra_info = 0);

 private:
  void deliver(std::optional<CapturedEvent>& event);

  std::mutex translator_mu_;
  HookTranslator translator_;
  std::mutex sender_mu_;
  CaptureSender sender_;
  std::atomic<bool> swallow_{false};
};

}  // namespace qx::platform
