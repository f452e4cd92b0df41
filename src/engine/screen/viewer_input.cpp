#include "engine/screen/viewer_input.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qx::engine {

std::optional<net::Message> viewer_event_to_message(ViewerPointerState& state,
                                                    const ViewerInputEvent& event, double peer_w,
                                                    double peer_h) {
  switch (static_cast<ViewerInputKind>(event.kind)) {
    case ViewerInputKind::Button:
      if (event.button > static_cast<std::uint8_t>(net::ButtonCode::Forward)) return std::nullopt;
      return net::MouseButton{static_cast<net::ButtonCode>(event.button), event.down};
    case ViewerInputKind::Wheel:
      if (!std::isfinite(event.a) || !std::isfinite(event.b)) return std::nullopt;
      return net::MouseWheel{event.a, event.b};
    case ViewerInputKind::Key:
      return net::Key{event.code, event.down, event.button};
    case ViewerInputKind::Move:
    default:
      break;
  }
  if (!std::isfinite(event.a) || !std::isfinite(event.b)) return std::nullopt;
  const double x = std::clamp(event.a, 0.0, 1.0) * peer_w;
  const double y = std::clamp(event.b, 0.0, 1.0) * peer_h;
  std::optional<net::Message> out;
  if (!state.valid) {
    out = net::FocusEnter{x, y};
  } else {
    const double dx = x - state.x;
    const double dy = y - state.y;
    if (dx == 0 && dy == 0) return std::nullopt;
    out = net::MouseMove{dx, dy};
  }
  state = {true, x, y};
  return out;
}

namespace {

net::IoResult<void> release_viewer_input(ViewerSessionState& state, ViewerRoundOutputs& out) {
  for (const net::Message& release : release_messages(std::exchange(state.held, {}))) {
    if (auto sent = out.direct.send(release); !sent) return sent;
    ++out.forwarded;
  }
  return {};
}

}  // namespace

net::IoResult<void> viewer_round(ViewerSessionState& state, ScreenViewer& viewer,
                                 ViewerRoundOutputs& out, double peer_w, double peer_h) {
  const bool viewing = viewer.viewing.load();
  if (viewing != state.announced) {
    if (!viewing) {
      if (auto released = release_viewer_input(state, out); !released) return released;
    }
    if (auto sent = out.announce(net::ScreenCtl{static_cast<std::uint8_t>(viewing ? 1 : 0)});
        !sent) {
      return sent;
    }
    if (!viewing) {
      state.pointer.valid = false;
      viewer.input.clear();
    }
    state.announced = viewing;
  }
  const auto events = viewer.input.drain(state.input_session);
  if (!viewing) {
    if (!events.empty()) state.pointer.valid = false;
    return {};
  }
  for (const auto& event : events) {
    auto message = viewer_event_to_message(state.pointer, event, peer_w, peer_h);
    if (!message) continue;
    if (auto sent = out.direct.send(*message); !sent) return sent;
    state.held.note(*message);
    ++out.forwarded;
  }
  return {};
}

}  // namespace qx::engine
