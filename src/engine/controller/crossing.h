#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/crossing_config.h"
#include "core/key_codes.h"
#include "engine/controller/layout.h"
#include "engine/session/held_input.h"
#include "engine/session/session_action.h"
#include "net/message.h"

namespace qx::engine {

// Where input goes in one controller session: watched at the local screen edges while
// control is here, driving a virtual cursor on the peer while control is there. Owned and
// used by the session thread alone.
struct CrossingState {
  bool warp_ref_valid = false;
  PointF warp_ref;  // target of the last warp while control was on the peer (local pixels)
  std::string own_id;
  std::string peer_id;
  core::CrossingConfig config;
  std::uint64_t local_dwell_start = 0;
  std::optional<Edge> local_dwell_edge;
  std::uint64_t remote_dwell_start = 0;
  std::optional<Edge> remote_dwell_edge;
  Layout layout;
  PointF last_point;         // reference for the next pointer delta (local pixels)
  PointF cursor;             // the virtual cursor on the peer (peer pixels)
  PointF departure;          // the local point where control last left this machine
  std::uint64_t now_ms = 0;  // set by the session before each pointer event
  bool remote_active = false;
  bool skip_departure = false;
  bool warned = false;  // the current edge contact toward a third machine was noted
  bool lock = false;    // the hotkey lock

  // Control that comes back is warped onto this machine, often onto the edge it came back
  // over; pointer events at that pixel must not carry it straight back.
  bool skip_entry = false;
  PointF entry_echo;

  // What this session holds pressed on the peer, so that every return of control can let
  // go of it.
  HeldInput held;
};

CrossingState new_crossing_state(Layout layout, std::string own_id, std::string peer_id,
                                 core::CrossingConfig config);

// A pointer position while control is here: crosses to the peer at an edge that faces it.
SessionActions handle_local_point(CrossingState& state, PointF point);

// A pointer position while control is on the peer: its difference from the reference point
// moves the virtual cursor.
SessionActions handle_remote_point(CrossingState& state, PointF point);

SessionActions move_virtual_cursor(CrossingState& state, double dx, double dy, bool recentre);

// A captured event without a point, or a message the session sends through the action path.
SessionActions dispatch_captured(CrossingState& state, const net::Message& message);

// One captured event as the session loop receives it: the point, when there is one, goes
// to the pointer handlers; every message but a bare move is then dispatched as well, so
// that clicks and the wheel reach the peer.
SessionActions handle_captured(CrossingState& state, const std::optional<PointF>& point,
                               const net::Message& message);

// The actions of the first binding whose key and modifiers match exactly; none when no
// binding matches. A match consumes the key press even when its list is empty.
std::optional<SessionActions> match_hotkey(CrossingState& state, core::KeyCode code,
                                           core::ModifierBits modifiers);

SessionActions return_to_local(CrossingState& state);
SessionActions jump_to_peer(CrossingState& state);

// The key as the peer should see it: between machines of different operating systems,
// with swapping on, control and the Windows key trade places.
net::Key swap_for_peer(const CrossingState& state, net::Key key);

// After a batch of actions has run: while control stays on the peer, the pixel that the
// last warp put the pointer on is where the next pointer delta is measured from.
void remember_warp(CrossingState& state, std::span<const SessionAction> actions);

}  // namespace qx::engine
