#pragma once

#include <cstdint>
#include <optional>

// Key codes and modifier bits as captured input carries them: Windows virtual-key codes and
// one bit per modifier. The same values travel in Key messages and reach the injector.
namespace qx::core {

using KeyCode = std::uint32_t;
using ModifierBits = std::uint8_t;

namespace modifier {
inline constexpr ModifierBits kShift = 1;
inline constexpr ModifierBits kCtrl = 2;
inline constexpr ModifierBits kAlt = 4;
inline constexpr ModifierBits kWin = 8;
}  // namespace modifier

namespace vk {
inline constexpr KeyCode kBackspace = 8;
inline constexpr KeyCode kTab = 9;
inline constexpr KeyCode kEnter = 13;
inline constexpr KeyCode kShift = 16;
inline constexpr KeyCode kControl = 17;
inline constexpr KeyCode kAlt = 18;  // VK_MENU
inline constexpr KeyCode kEscape = 27;
inline constexpr KeyCode kSpace = 32;
inline constexpr KeyCode kPageUp = 33;
inline constexpr KeyCode kPageDown = 34;
inline constexpr KeyCode kEnd = 35;
inline constexpr KeyCode kHome = 36;
inline constexpr KeyCode kLeft = 37;
inline constexpr KeyCode kUp = 38;
inline constexpr KeyCode kRight = 39;
inline constexpr KeyCode kDown = 40;
inline constexpr KeyCode kDelete = 46;
inline constexpr KeyCode kDigit0 = 48;   // '0' to '9' are 48 to 57
inline constexpr KeyCode kLetterA = 65;  // 'A' to 'Z' are 65 to 90
inline constexpr KeyCode kLeftWin = 91;
inline constexpr KeyCode kRightWin = 92;
inline constexpr KeyCode kF1 = 112;  // F1 to F24 are 112 to 135
inline constexpr KeyCode kLeftShift = 0xA0;
inline constexpr KeyCode kRightShift = 0xA1;
inline constexpr KeyCode kLeftControl = 0xA2;
inline constexpr KeyCode kRightControl = 0xA3;
inline constexpr KeyCode kLeftAlt = 0xA4;
inline constexpr KeyCode kRightAlt = 0xA5;
}  // namespace vk

// The modifier that a key counts as, by its generic or side-specific code; none for keys
// that are not modifiers.
constexpr std::optional<ModifierBits> modifier_bit(KeyCode key) {
  switch (key) {
    case vk::kShift:
    case vk::kLeftShift:
    case vk::kRightShift:
      return modifier::kShift;
    case vk::kControl:
    case vk::kLeftControl:
    case vk::kRightControl:
      return modifier::kCtrl;
    case vk::kAlt:
    case vk::kLeftAlt:
    case vk::kRightAlt:
      return modifier::kAlt;
    case vk::kLeftWin:
    case vk::kRightWin:
      return modifier::kWin;
    default:
      return std::nullopt;
  }
}

}  // namespace qx::core
