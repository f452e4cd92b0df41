#pragma once

// What the controlling side's screen viewer shares between the shell and the engine: whether
// the viewer is open, the latest picture of the peer's screen, and the input the viewer queued
// for the peer. The program holds one of these in its engine context.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/bytes.h"

namespace qx::engine {

// The latest decoded picture of the peer's screen: RGBA rows top to bottom, no padding.
struct ScreenFrame {
  std::uint32_t seq = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  core::Bytes pixels;

  friend bool operator==(const ScreenFrame&, const ScreenFrame&) = default;
};

// Holds nothing or one frame; a new frame replaces the old one whole. Readers share the frame
// they were given, so a copy of a few megabytes is never made under the lock.
class ScreenFrameSlot {
 public:
  void publish(ScreenFrame frame);
  void publish(std::shared_ptr<const ScreenFrame> frame);
  std::shared_ptr<const ScreenFrame> latest() const;
  void reset();

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const ScreenFrame> frame_;
};

enum class ViewerInputKind : std::uint8_t { Move = 0, Button = 1, Wheel = 2, Key = 3 };

// One input event of the viewer page.
struct ViewerInputEvent {
  std::uint8_t kind = 0;  // a ViewerInputKind; other values are treated as moves
  std::uint8_t button =
      0;  // button number, or the modifier bits of a key (shift 1, ctrl 2, alt 4, win 8)
  bool down = false;       // pressed, for buttons and keys
  std::uint32_t code = 0;  // Windows virtual-key code of a key
  double a = 0;            // move: x as a fraction of the peer's width; wheel: horizontal amount
  double b = 0;            // move: y as a fraction of the peer's height; wheel: vertical amount

  friend bool operator==(const ViewerInputEvent&, const ViewerInputEvent&) = default;
};

inline constexpr std::size_t kViewerInputCapacity = 256;

// The viewer's input on its way to the session, oldest first. Moves coalesce into a move that
// is still queued, so a fast pointer never fills the ring; beyond the capacity other events are
// dropped.
//
// Input belongs to the controlling session that runs when it is given: the page may still show
// the last picture of a session that ended, and what is clicked or typed on it must not reach
// the peer of a later session. So the ring keeps input only while a session runs, and a
// session's input goes with it. Sessions are numbered because an engine that is restarted may
// start a new session before the old one has finished its teardown.
class ViewerInputRing {
 public:
  // A controlling session starts: the ring keeps input for it from now on, and drops what an
  // older session had queued. The number given names the session to drain and end_session.
  std::uint64_t begin_session();
  // The session ends: unless a newer session took the ring over, input is no longer kept and
  // what is queued is dropped.
  void end_session(std::uint64_t session);
  // Dropped while no session runs.
  void push(const ViewerInputEvent& event);
  // The queued input, for the session that the ring keeps it for; nothing for any other.
  std::vector<ViewerInputEvent> drain(std::uint64_t session);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<ViewerInputEvent> queue_;
  std::uint64_t last_session_ = 0;
  std::uint64_t live_session_ = 0;  // none while 0
};

struct ScreenViewer {
  // Set by the shell while the viewer page shows the peer's screen.
  std::atomic<bool> viewing{false};
  ScreenFrameSlot frame;
  ViewerInputRing input;
};

}  // namespace qx::engine
