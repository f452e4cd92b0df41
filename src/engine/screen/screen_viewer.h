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
class ViewerInputRing {
 public:
  void push(const ViewerInputEvent& event);
  std::vector<ViewerInputEvent> drain();
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<ViewerInputEvent> queue_;
};

struct ScreenViewer {
  // Set by the shell while the viewer page shows the peer's screen.
  std::atomic<bool> viewing{false};
  ScreenFrameSlot frame;
  ViewerInputRing input;
};

}  // namespace qx::engine
