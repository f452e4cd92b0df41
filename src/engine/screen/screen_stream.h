#pragma once

// The controlled side of the screen viewer: while the controlling peer watches, a stream
// thread captures the screen about five times a second and sends each picture as a key frame
// (the pixels) or a delta frame (the XOR against the picture sent before), whichever codes
// shorter, in chunks that leave room for the session's other messages between them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "engine/session/session_action.h"
#include "net/io_error.h"
#include "platform/screen_capture.h"

namespace qx::engine {

// Payload bytes per FrameChunk: far below the transport's frame limit, and small enough that
// clipboard and heartbeat messages interleave with a large frame.
inline constexpr std::size_t kScreenChunkBytes = 16384;
// A delta that codes shorter than this shows too little change to be worth a frame.
inline constexpr std::size_t kMinDeltaPayload = 48;
// FrameStart flags: bit 0 marks a key frame.
inline constexpr std::uint8_t kKeyFrameFlag = 1;

// One frame ready to send.
struct EncodedFrame {
  std::uint32_t seq = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t flags = 0;
  core::Bytes payload;
};

// What one stream thread remembers between rounds: the sequence number and the picture last
// sent, the reference of the next delta. A new thread starts empty, so its first frame is a
// key frame.
class FrameEncoder {
 public:
  // The frame to send for a new capture, numbered with the next sequence number; none when it
  // differs so little from the reference that nothing is sent (the number is not used up).
  std::optional<EncodedFrame> encode(const platform::RgbaFrame& frame);
  // The capture whose frame went out whole becomes the reference.
  void sent(platform::RgbaFrame frame) { previous_ = std::move(frame); }

  std::uint32_t last_seq() const { return seq_; }

 private:
  std::uint32_t seq_ = 0;
  std::optional<platform::RgbaFrame> previous_;
  core::Bytes delta_code_;  // kept between rounds, so its room is made once
};

// FrameStart, the payload in FrameChunk messages of kScreenChunkBytes (the last one shorter,
// none for an empty payload) and FrameEnd, each sent on its own. Stops at the first failed send.
net::IoResult<void> send_frame(MessageSender& sender, const EncodedFrame& frame);

// Where a stream writes its log lines: the session's log, which keeps them in proportion.
using StreamLog = std::function<void(std::string_view text)>;

// The body of a stream thread: captures, encodes and sends until `stop` is set, then returns.
// One capture per `round` at most; a round that took longer is followed at once. A capture
// that fails is retried every round, and noted in the log only the first time; a send that
// fails ends the stream (the session notices the broken connection itself).
void screen_stream_loop(platform::ScreenCapture& capture, MessageSender& sender,
                        const std::atomic<bool>& stop, const StreamLog& log,
                        std::chrono::milliseconds round);

}  // namespace qx::engine
