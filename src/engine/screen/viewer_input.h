#pragma once

// The controlling session's side of the screen viewer: it tells the peer to start or stop
// its stream as the viewer opens and closes, and turns the viewer's queued input into peer
// messages.

#include <cstdint>
#include <functional>
#include <optional>

#include "engine/screen/screen_viewer.h"
#include "engine/session/held_input.h"
#include "engine/session/session_action.h"
#include "net/io_error.h"
#include "net/message.h"

namespace qx::engine {

// Where the viewer last put the peer's pointer, in peer pixels; not valid until the first move
// (which enters the peer with FocusEnter) and again after viewing stops.
struct ViewerPointerState {
  bool valid = false;
  double x = 0;
  double y = 0;
};

// The message for one viewer event: a move becomes FocusEnter the first time and a MouseMove
// by the difference after that (nothing when the position did not change), positions taken as
// fractions of the peer's screen clamped to [0, 1]. Buttons above 4 and values that are not
// finite give nothing.
std::optional<net::Message> viewer_event_to_message(ViewerPointerState& state,
                                                    const ViewerInputEvent& event, double peer_w,
                                                    double peer_h);

// What a controlling session keeps of the viewer between rounds.
struct ViewerSessionState {
  // The session's number with the viewer's input ring (ViewerInputRing::begin_session); the
  // round forwards only input given while this session ran.
  std::uint64_t input_session = 0;
  bool announced = false;  // the viewing value last sent to the peer
  ViewerPointerState pointer;
  // What the viewer's input holds down on the peer: let go of when viewing stops, since the
  // page that would have sent the releases may be gone.
  HeldInput held;
};

struct ViewerRoundOutputs {
  // Sends ScreenCtl the way the session sends control messages (through its crossing actions
  // while control is on the peer).
  std::function<net::IoResult<void>(const net::Message&)> announce;
  // Sends viewer input directly on the session connection.
  MessageSender& direct;
  // Messages sent on behalf of viewer input are added here.
  std::uint64_t& forwarded;
};

// One round: announces a change of the viewing flag with ScreenCtl 1 or 0; while viewing,
// sends the viewer input queued for this session; while not, discards it. When viewing stops, the
// keys (with no modifiers, so the peer lets go of those it pressed for them) and buttons that the
// viewer's input still holds are released first. A failed send is returned and ends the session.
net::IoResult<void> viewer_round(ViewerSessionState& state, ScreenViewer& viewer,
                                 ViewerRoundOutputs& out, double peer_w, double peer_h);

}  // namespace qx::engine
