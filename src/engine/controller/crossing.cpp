#include "engine/controller/crossing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qx::engine {
namespace {

double clamp_unit(double v) {
  if (std::isnan(v)) return 0;
  return std::clamp(v, 0.0, 1.0);
}

// Position along an edge as a share of its pixels; a screen of fewer than two pixels has
// no length to share.
double fraction_of(double position, std::uint32_t pixels) {
  if (pixels < 2) return 0;
  return clamp_unit(position / (static_cast<double>(pixels) - 1));
}

double fraction_along(const LayoutMachine* machine, Edge edge, PointF p) {
  if (machine == nullptr) return 0;
  if (edge == Edge::Left || edge == Edge::Right) return fraction_of(p.y, machine->res_h);
  return fraction_of(p.x, machine->res_w);
}

const LayoutMachine* find_machine(const Layout& layout, std::string_view id) {
  auto it = layout.find(id);
  return it == layout.end() ? nullptr : &it->second;
}

PointF own_centre(const CrossingState& s) {
  const PixelSize size = machine_size(s.layout, s.own_id);
  return {size.w * 0.5, size.h * 0.5};
}

bool crossing_refused(const CrossingState& s) {
  return !s.config.enabled || s.config.locked || s.lock;
}

std::uint64_t elapsed_ms(const CrossingState& s, std::uint64_t since) {
  return s.now_ms >= since ? s.now_ms - since : 0;
}

action::Send forward(CrossingState& s, net::Message message) {
  s.held.note(message);
  return action::Send{std::move(message)};
}

// Releases for everything still pressed on the peer. The generic shift, control, alt and
// Windows key releases always go: a key message with no modifier bits makes the peer let go
// of every modifier it holds, including those it pressed itself to match a key's bits.
void release_on_peer(CrossingState& s, SessionActions& out) {
  constexpr core::KeyCode kGenericModifiers[] = {core::vk::kShift, core::vk::kControl,
                                                 core::vk::kAlt, core::vk::kLeftWin};
  for (core::KeyCode code : s.held.keys) {
    if (!core::modifier_bit(code)) {
      out.emplace_back(std::in_place_type<action::Send>, net::Key{code, false, 0});
    }
  }
  for (core::KeyCode code : kGenericModifiers) {
    out.emplace_back(std::in_place_type<action::Send>, net::Key{code, false, 0});
  }
  for (net::ButtonCode button : s.held.buttons) {
    out.emplace_back(std::in_place_type<action::Send>, net::MouseButton{button, false});
  }
  s.held = {};
}

// Control is back here with the local cursor put at `home`. Pointer events at the pixel
// where the warp put it (the warp's own move, a click where the pointer rests) lie on the
// edge that control came back over and must not carry it straight back; the first point
// elsewhere ends that.
void come_home(CrossingState& s, PointF home, SessionActions& out) {
  s.remote_active = false;
  s.last_point = home;
  s.skip_entry = true;
  const platform::ScreenPoint echo = to_screen_point(home);
  s.entry_echo = {static_cast<double>(echo.x), static_cast<double>(echo.y)};
  out.emplace_back(std::in_place_type<action::SetCapture>, false);
  out.emplace_back(std::in_place_type<action::Warp>, home.x, home.y);
}

// Control moves to the peer with its cursor at `entry`.
SessionActions go_remote(CrossingState& s, PointF departure, PointF entry) {
  s.remote_active = true;
  s.skip_departure = true;
  s.cursor = entry;
  s.departure = departure;
  s.warned = false;
  s.remote_dwell_edge.reset();
  s.warp_ref_valid = false;
  s.skip_entry = false;
  s.held = {};
  // The warp to the centre runs only after the whole batch: until then the pointer is still
  // where it crossed, and later points of the batch are measured from there.
  s.last_point = departure;
  const PointF centre = own_centre(s);
  return {action::SetCapture{true}, action::Send{net::FocusEnter{entry.x, entry.y}},
          action::Warp{centre.x, centre.y}};
}

}  // namespace

CrossingState new_crossing_state(Layout layout, std::string own_id, std::string peer_id,
                                 core::CrossingConfig config) {
  CrossingState s;
  s.layout = std::move(layout);
  s.own_id = std::move(own_id);
  s.peer_id = std::move(peer_id);
  s.config = std::move(config);
  return s;
}

SessionActions handle_local_point(CrossingState& s, PointF p) {
  s.last_point = p;
  const PixelSize size = machine_size(s.layout, s.own_id);
  if (p.x > 0 && p.x < size.w - 1 && p.y > 0 && p.y < size.h - 1) s.local_dwell_edge.reset();
  if (s.skip_entry) {
    if (p == s.entry_echo) return {};
    s.skip_entry = false;
  }
  if (crossing_refused(s)) return {};

  Edge edge;
  if (p.x <= 0) {
    edge = Edge::Left;
  } else if (p.x >= size.w - 1) {
    edge = Edge::Right;
  } else if (p.y <= 0) {
    edge = Edge::Top;
  } else if (p.y >= size.h - 1) {
    edge = Edge::Bottom;
  } else {
    return {};
  }

  if (s.config.dwell_ms > 0) {
    if (s.local_dwell_edge != edge) {
      s.local_dwell_start = s.now_ms;
      s.local_dwell_edge = edge;
      return {};
    }
    if (elapsed_ms(s, s.local_dwell_start) < s.config.dwell_ms) return {};
    s.local_dwell_edge.reset();
  }

  const double fraction = fraction_along(find_machine(s.layout, s.own_id), edge, p);
  const auto target = cross_edge(s.layout, s.own_id, edge, fraction, s.config.corner_margin,
                                 s.config.block_corners);
  if (!target || target->id != s.peer_id) return {};
  return go_remote(s, p, {target->x, target->y});
}

SessionActions handle_remote_point(CrossingState& s, PointF p) {
  if (s.skip_departure && p == s.departure) return {};
  s.skip_departure = false;

  PointF reference = s.last_point;
  if (s.warp_ref_valid) {
    s.warp_ref_valid = false;
    s.last_point = s.warp_ref;
    // The cursor arriving where the last warp put it is no movement of the user's.
    if (p == s.warp_ref) return {};
    reference = s.warp_ref;
  }
  SessionActions out = move_virtual_cursor(s, p.x - reference.x, p.y - reference.y, true);
  if (s.remote_active) s.last_point = p;
  return out;
}

SessionActions move_virtual_cursor(CrossingState& s, double dx, double dy, bool recentre) {
  if (dx == 0 && dy == 0) return {};
  const PixelSize peer = machine_size(s.layout, s.peer_id);
  // A peer without a known size keeps the cursor at its origin.
  const double max_x = std::max(peer.w - 1, 0.0);
  const double max_y = std::max(peer.h - 1, 0.0);
  s.cursor.x = std::min(std::max(s.cursor.x + dx, 0.0), max_x);
  s.cursor.y = std::min(std::max(s.cursor.y + dy, 0.0), max_y);
  const double cx = s.cursor.x;
  const double cy = s.cursor.y;

  // The peer receives the whole delta even when its cursor is held at an edge.
  auto move = [&] {
    SessionActions out{action::Send{net::MouseMove{dx, dy}}};
    if (recentre) {
      const PointF centre = own_centre(s);
      s.last_point = centre;
      out.emplace_back(std::in_place_type<action::Warp>, centre.x, centre.y);
    }
    return out;
  };

  std::optional<Edge> edge;
  if (cx <= 0) {
    if (dx < 0) edge = Edge::Left;
  } else if (cx >= peer.w - 1) {
    if (dx > 0) edge = Edge::Right;
  } else if (cy <= 0) {
    if (dy < 0) edge = Edge::Top;
  } else if (dy > 0 && cy >= peer.h - 1) {
    edge = Edge::Bottom;
  }
  if (!edge) {
    s.warned = false;
    s.remote_dwell_edge.reset();
    return move();
  }

  const double fraction = fraction_along(find_machine(s.layout, s.peer_id), *edge, s.cursor);
  const auto target = cross_edge(s.layout, s.peer_id, *edge, fraction, s.config.corner_margin,
                                 s.config.block_corners);
  if (!target) return move();
  if (target->id != s.own_id) {
    if (s.warned) return move();
    s.warned = true;
    return {action::Note{fmt::format("edge toward '{}' unconnected; staying", target->id)}};
  }
  if (s.config.dwell_ms > 0) {
    if (s.remote_dwell_edge != edge) {
      s.remote_dwell_start = s.now_ms;
      s.remote_dwell_edge = edge;
      return move();
    }
    if (elapsed_ms(s, s.remote_dwell_start) < s.config.dwell_ms) return move();
    s.remote_dwell_edge.reset();
  }

  SessionActions out;
  release_on_peer(s, out);
  come_home(s, {target->x, target->y}, out);
  return out;
}

SessionActions return_to_local(CrossingState& s) {
  if (!s.remote_active) return {};
  s.remote_dwell_edge.reset();
  SessionActions out;
  release_on_peer(s, out);
  come_home(s, s.departure, out);
  return out;
}

SessionActions jump_to_peer(CrossingState& s) {
  if (s.remote_active) return {};
  if (crossing_refused(s)) {
    return {action::Note{"hotkey jump refused: crossing disabled or locked"}};
  }
  const PixelSize peer = machine_size(s.layout, s.peer_id);
  return go_remote(s, s.last_point, {peer.w * 0.5, peer.h * 0.5});
}

std::optional<SessionActions> match_hotkey(CrossingState& s, core::KeyCode code,
                                           core::ModifierBits modifiers) {
  const auto binding = std::ranges::find_if(s.config.bindings, [&](const core::HotkeyBinding& b) {
    return b.key == code && b.modifiers == modifiers;
  });
  if (binding == s.config.bindings.end()) return std::nullopt;

  switch (binding->action.kind) {
    case core::HotkeyAction::Kind::Switch:
      return s.remote_active ? return_to_local(s) : jump_to_peer(s);
    case core::HotkeyAction::Kind::Lock: {
      s.lock = !s.lock;
      if (!s.lock) return SessionActions{action::Note{"control lock released (hotkey)"}};
      SessionActions out = return_to_local(s);
      out.emplace_back(std::in_place_type<action::Note>, "control locked to this machine (hotkey)");
      return out;
    }
    case core::HotkeyAction::Kind::Goto: {
      const std::string& id = binding->action.machine_id;
      if (id == s.peer_id) return jump_to_peer(s);
      if (id == s.own_id) return return_to_local(s);
      return SessionActions{
          action::Note{fmt::format("hotkey target '{}' is not the connected peer; staying", id)}};
    }
  }
  return SessionActions{};
}

net::Key swap_for_peer(const CrossingState& s, net::Key key) {
  if (!s.config.swap_cmd_win) return key;
  const LayoutMachine* own = find_machine(s.layout, s.own_id);
  const LayoutMachine* peer = find_machine(s.layout, s.peer_id);
  if (own == nullptr || peer == nullptr || own->os == peer->os) return key;

  using core::modifier::kCtrl;
  using core::modifier::kWin;
  const bool ctrl = (key.modifiers & kCtrl) != 0;
  const bool win = (key.modifiers & kWin) != 0;
  if (key.code == core::vk::kSpace) {
    // Ctrl+Space switches input sources on one system, Win+Space on the other.
    if (!win)
      key.modifiers = static_cast<std::uint8_t>((key.modifiers & ~kCtrl) | (ctrl ? kWin : 0));
    return key;
  }
  key.modifiers = static_cast<std::uint8_t>((key.modifiers & ~(kCtrl | kWin)) | (ctrl ? kWin : 0) |
                                            (win ? kCtrl : 0));
  switch (key.code) {
    case core::vk::kLeftWin:
    case core::vk::kRightWin:
      key.code = core::vk::kControl;
      break;
    case core::vk::kLeftControl:
    case core::vk::kRightControl:
    case core::vk::kControl:
      key.code = core::vk::kLeftWin;
      break;
    default:
      break;
  }
  return key;
}

SessionActions dispatch_captured(CrossingState& s, const net::Message& message) {
  if (const auto* move = std::get_if<net::MouseMove>(&message)) {
    if (!s.remote_active) return {};
    return move_virtual_cursor(s, move->dx, move->dy, false);
  }
  if (const auto* key = std::get_if<net::Key>(&message)) {
    if (key->pressed) {
      if (auto hotkey = match_hotkey(s, key->code, key->modifiers)) return std::move(*hotkey);
    }
    if (!s.remote_active) return {};
    return {forward(s, swap_for_peer(s, *key))};
  }
  if (!s.remote_active) return {};
  if (std::holds_alternative<net::ClipboardText>(message)) {
    if (!s.config.sync_text) return {};
    return {action::Send{message}};
  }
  if (std::holds_alternative<net::MouseButton>(message) ||
      std::holds_alternative<net::MouseWheel>(message) ||
      std::holds_alternative<net::FocusEnter>(message) ||
      std::holds_alternative<net::ScreenCtl>(message)) {
    return {forward(s, message)};
  }
  return {};
}

SessionActions handle_captured(CrossingState& s, const std::optional<PointF>& point,
                               const net::Message& message) {
  if (!point) return dispatch_captured(s, message);
  if (!s.remote_active && !std::holds_alternative<net::MouseMove>(message)) {
    // Only motion moves control. A click or wheel turn at an edge belongs to the local
    // window under the pointer: crossing on it would leave its release to the peer and the
    // local button down. It starts the dwell afresh.
    s.last_point = *point;
    s.local_dwell_edge.reset();
    return dispatch_captured(s, message);
  }
  SessionActions out =
      s.remote_active ? handle_remote_point(s, *point) : handle_local_point(s, *point);
  if (!std::holds_alternative<net::MouseMove>(message)) {
    SessionActions more = dispatch_captured(s, message);
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  return out;
}

void remember_warp(CrossingState& s, std::span<const SessionAction> actions) {
  if (!s.remote_active) return;
  for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
    if (const auto* warp = std::get_if<action::Warp>(&*it)) {
      // The pointer lands on a whole pixel; measuring from the fractional centre of an
      // odd-sized screen would add half a pixel of drift to every move.
      const platform::ScreenPoint landed = to_screen_point({warp->x, warp->y});
      s.warp_ref = {static_cast<double>(landed.x), static_cast<double>(landed.y)};
      s.warp_ref_valid = true;
      return;
    }
  }
}

}  // namespace qx::engine
