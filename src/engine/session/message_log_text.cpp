/*
 * Turns any received message into one log line. std::visit hands the concrete alternative to a
 * lambda, and its if constexpr chain picks at compile time which fields go into the fmt::format
 * pattern. Each branch prints the kind name from net::message_name, then numeric fields in braces;
 * the doubled braces are fmt's escape for a literal brace.
 */
#include "engine/session/message_log_text.h"

#include <fmt/format.h>

#include <type_traits>

namespace qx::engine {

std::string message_log_text(const net::Message& message) {
  const std::string_view name = net::message_name(message);
  return std::visit(
      [&](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        // Both mouse kinds carry dx and dy, so one branch serves them. A MouseMove with dx 3 and
        // dy -2 logs as the name followed by { dx: 3, dy: -2 }.
        if constexpr (std::is_same_v<T, net::MouseMove> || std::is_same_v<T, net::MouseWheel>) {
          return fmt::format("{} {{ dx: {}, dy: {} }}", name, m.dx, m.dy);
        } else if constexpr (std::is_same_v<T, net::FocusEnter>) {
          return fmt::format("{} {{ x: {}, y: {} }}", name, m.x, m.y);
        } else if constexpr (std::is_same_v<T, net::MouseButton>) {
          // The button is cast to int so that it prints as a number, whatever its enum type.
          return fmt::format("{} {{ button: {}, pressed: {} }}", name, static_cast<int>(m.button),
                             m.pressed);
        } else if constexpr (std::is_same_v<T, net::Key>) {
          return fmt::format("{} {{ pressed: {}, modifiers: {} }}", name, m.pressed, m.modifiers);
        } else if constexpr (std::is_same_v<T, net::AuthReject>) {
          return fmt::format("{} {{ reason: {} }}", name, m.reason);
        } else if constexpr (std::is_same_v<T, net::PairInfo>) {
          return fmt::format("{} {{ res_w: {}, res_h: {}, os: {} }}", name, m.res_w, m.res_h, m.os);
        } else if constexpr (std::is_same_v<T, net::ScreenCtl>) {
          return fmt::format("{} {{ action: {} }}", name, m.action);
        } else if constexpr (std::is_same_v<T, net::FileBatch>) {
          return fmt::format("{} {{ count: {} }}", name, m.count);
        } else if constexpr (std::is_same_v<T, net::FileStart> ||
                             std::is_same_v<T, net::ImageStart>) {
          return fmt::format("{} {{ id: {}, size: {} }}", name, m.id, m.size);
        } else if constexpr (std::is_same_v<T, net::FileChunk> ||
                             std::is_same_v<T, net::ImageChunk>) {
          // Chunks log only the byte count of their data, never the bytes themselves.
          return fmt::format("{} {{ id: {}, len: {} }}", name, m.id, m.data.size());
        } else if constexpr (std::is_same_v<T, net::FileEnd> || std::is_same_v<T, net::ImageEnd>) {
          return fmt::format("{} {{ id: {} }}", name, m.id);
        } else if constexpr (std::is_same_v<T, net::FrameStart>) {
          return fmt::format("{} {{ seq: {}, w: {}, h: {}, flags: {}, len: {} }}", name, m.seq, m.w,
                             m.h, m.flags, m.len);
        } else if constexpr (std::is_same_v<T, net::FrameChunk>) {
          return fmt::format("{} {{ seq: {}, len: {} }}", name, m.seq, m.data.size());
        } else if constexpr (std::is_same_v<T, net::FrameEnd>) {
          return fmt::format("{} {{ seq: {} }}", name, m.seq);
        } else if constexpr (std::is_same_v<T, net::PairDecision>) {
          return fmt::format("{} {{ verdict: {} }}", name, m.verdict);
        } else {
          // Every kind not matched above logs as its name alone, including kinds whose fields
          // carry user content.
          return std::string(name);
        }
      },
      message);
}

}  // namespace qx::engine
