/*
 * Gives googletest a readable form for a captured event: PrintTo writes key, mouse move, wheel and
 * button messages with their fields, anything else as "other message", then the point if the event
 * has one.
 */
#pragma once

// Readable test failures: a captured event as the capture would describe it.

#include <ostream>
#include <type_traits>
#include <variant>

#include "platform/input_capture.h"

namespace qx::platform {

inline void PrintTo(const CapturedEvent& event, std::ostream* out) {
  std::visit(
      [out](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // The key code is written in hex, then std::dec sets the stream back to decimal for the
        // fields that follow.
        if constexpr (std::is_same_v<M, net::Key>) {
          *out << "Key{0x" << std::hex << m.code << std::dec << ", " << m.pressed << ", "
               << int{m.modifiers} << "}";
        } else if constexpr (std::is_same_v<M, net::MouseMove>) {
          *out << "MouseMove{" << m.dx << ", " << m.dy << "}";
        } else if constexpr (std::is_same_v<M, net::MouseWheel>) {
          *out << "MouseWheel{" << m.dx << ", " << m.dy << "}";
        } else if constexpr (std::is_same_v<M, net::MouseButton>) {
          *out << "MouseButton{" << int(m.button) << ", " << m.pressed << "}";
        } else {
          *out << "other message";
        }
      },
      event.message);
  // Only events that carry a point get a suffix, such as " at 10,20".
  if (event.point) *out << " at " << event.point->x << "," << event.point->y;
}

}  // namespace qx::platform
