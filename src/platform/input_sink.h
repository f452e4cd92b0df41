#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "platform/screen.h"

namespace qx::platform {

// Synthetic input at the level of the Windows SendInput call: the injector builds these
// records and a backend inserts them into the local input stream. The flag values are the
// Windows ones so that the Windows backend passes them through unchanged; other backends
// translate them.
inline constexpr std::uint32_t kKeyExtended = 0x0001;  // KEYEVENTF_EXTENDEDKEY
inline constexpr std::uint32_t kKeyUp = 0x0002;        // KEYEVENTF_KEYUP

inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseXDown = 0x0080;
inline constexpr std::uint32_t kMouseXUp = 0x0100;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

// The extra information (dwExtraInfo) of every record this program injects on a peer's behalf.
// The capture lets records that carry it through without reporting them, so that a peer driving
// this machine never moves this machine's own crossing; input that other programs inject (0 or
// a value of their own) counts as the user's.
inline constexpr std::uintptr_t kOwnInjectionMark = 0x51584A4E;

// One keyboard record: a virtual-key code and kKey* flags.
struct KeyboardInput {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
};

// One mouse record: with kMouseAbsolute, dx/dy are normalised 0..65535 over the primary
// screen; mouse_data carries wheel amounts (multiples of 120) or the X button number.
struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;
  std::uint32_t flags = 0;
  friend bool operator==(const MouseInput&, const MouseInput&) = default;
};

using SyntheticInput = std::variant<KeyboardInput, MouseInput>;

// How many keys and mouse buttons release_injected_holds let go of.
struct ReleasedHolds {
  std::size_t keys = 0;
  std::size_t buttons = 0;
  friend bool operator==(const ReleasedHolds&, const ReleasedHolds&) = default;
};

// Where synthetic input goes on the controlled machine.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Inserts the records in order; returns how many were inserted (fewer means failure).
  virtual std::size_t inject(std::span<const SyntheticInput> batch) = 0;
  // The primary screen in pixels; zero sizes when unknown.
  virtual ScreenSize screen_size() const = 0;
  // The real pointer position, when the platform can tell it.
  virtual std::optional<ScreenPoint> cursor_position() const = 0;
  // Lets go of the keys and mouse buttons that the system shows held down by injection. The
  // system keeps injected presses after the program that made them is gone: a controlled
  // program killed while its peer held Shift and a button leaves them down for whoever comes
  // next. Each backend says how well it tells injected presses from the user's own; one that
  // cannot tell at all releases nothing.
  virtual ReleasedHolds release_injected_holds() { return {}; }
};

}  // namespace qx::platform
