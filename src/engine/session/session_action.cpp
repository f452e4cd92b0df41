/*
 * Carries out, in order, the actions that a crossing decision produced, against the session's
 * sender, the input capture and the engine log. It also converts fractional warp targets into
 * 32-bit screen points.
 */
#include "engine/session/session_action.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "core/engine_log.h"

namespace qx::engine {
namespace {

// Clamps before casting because converting an out-of-range double to int32 is undefined. In range
// the cast truncates, so -3.7 gives -3, while 3e10 gives the int32 maximum.
std::int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLow = std::numeric_limits<std::int32_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
  if (v <= kLow) return std::numeric_limits<std::int32_t>::min();
  if (v >= kHigh) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16, used by the fuzzers).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

platform::ScreenPoint to_screen_point(PointF point) {
  return {saturate_i32(point.x), saturate_i32(point.y)};
}

net::IoResult<void> run_session_actions(SessionOutputs& out, std::span<const SessionAction> actions,
                                        std::string_view own_id, std::uint64_t& forwarded) {
  for (const auto& act : actions) {
    // A default-constructed result is success, so the Warp, SetCapture and Note branches never
    // stop the loop. Only a failed Send stops it, and forwarded counts successful sends only.
    net::IoResult<void> sent;
    std::visit(Overloaded{
                   [&](const action::Send& a) {
                     sent = out.sender.send(a.message);
                     if (sent) ++forwarded;
                   },
                   [&](const action::Warp& a) {
                     if (auto warped = out.capture.warp(to_screen_point({a.x, a.y})); !warped) {
                       fmt::print(stderr, "warp failed: SetCursorPos failed: {}\n", warped.error());
                     }
                   },
                   [&](const action::SetCapture& a) { out.capture.set_swallow(a.on); },
                   [&](const action::Note& a) {
                     core::append_engine_log(out.config_dir,
                                             fmt::format("[{}] note: {}", own_id, a.text));
                   },
               },
               act);
    if (!sent) return sent;
  }
  return {};
}

}  // namespace qx::engine
