#pragma once

// The controlling side's assembly of the peer's screen frames from FrameStart, FrameChunk and
// FrameEnd, owned by the session's receiver thread. A frame that arrives whole and decodes to
// its size is published into the viewer's frame slot; anything else is dropped without a word,
// and the slot keeps what it showed.

#include <cstdint>
#include <memory>
#include <optional>

#include "core/bytes.h"
#include "engine/screen/screen_viewer.h"
#include "net/message.h"

namespace qx::engine {

// Payloads larger than this are refused at their FrameStart.
inline constexpr std::uint32_t kMaxFramePayload = 64u << 20;
// The largest picture accepted, in pixel bytes (16 Mi pixels: 4096 x 4096, or a 1024-wide
// capture 16384 tall). A peer's FrameStart cannot make this side allocate more than this for
// the decoded picture, whatever dimensions it names.
inline constexpr std::uint64_t kMaxFramePixelBytes = 64ull << 20;

class FrameAssembler {
 public:
  explicit FrameAssembler(ScreenFrameSlot& slot) : slot_(&slot) {}

  void on_frame_start(const net::FrameStart& start);
  void on_frame_chunk(const net::FrameChunk& chunk);
  void on_frame_end(const net::FrameEnd& end);
  // Any of the three above; other messages are ignored.
  void handle(const net::Message& message);

 private:
  struct Pending {
    net::FrameStart start;
    core::Bytes payload;
  };

  ScreenFrameSlot* slot_;
  std::optional<Pending> pending_;
  // The last published frame, the reference of delta frames (only its length is compared).
  std::shared_ptr<const ScreenFrame> previous_;
};

}  // namespace qx::engine
