#include "engine/screen/screen_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "engine/screen/screen_codec.h"

namespace qx::engine {
namespace {

using Clock = std::chrono::steady_clock;

// How often a pacing pause looks at the stop flag: a stopped stream should not hold up the
// session that waits for it by a whole round.
constexpr auto kStopPoll = std::chrono::milliseconds(10);

void pause_until(Clock::time_point deadline, const std::atomic<bool>& stop) {
  for (auto now = Clock::now(); now < deadline && !stop.load(); now = Clock::now()) {
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kStopPoll));
  }
}

}  // namespace

std::optional<EncodedFrame> FrameEncoder::encode(const platform::RgbaFrame& frame) {
  EncodedFrame out{0, frame.width, frame.height, kKeyFrameFlag, {}};
  const std::span<const std::uint8_t> pixels = frame.pixels;
  const bool comparable = previous_ && previous_->width == frame.width &&
                          previous_->height == frame.height &&
                          previous_->pixels.size() == pixels.size();
  if (!comparable) {
    rle_encode_into(pixels, out.payload);
  } else {
    rle_encode_xor_into(previous_->pixels, pixels, delta_code_);
    // The key code only matters when it is not longer than the delta's, so its encoding stops
    // as soon as it is: on a mostly unchanged screen that is early.
    if (!rle_encode_into(pixels, out.payload, delta_code_.size())) {
      if (delta_code_.size() < kMinDeltaPayload) return std::nullopt;
      out.flags = 0;
      std::swap(out.payload, delta_code_);
    }
  }
  out.seq = ++seq_;
  return out;
}

net::IoResult<void> send_frame(MessageSender& sender, const EncodedFrame& frame) {
  const auto len = static_cast<std::uint32_t>(frame.payload.size());
  if (auto sent =
          sender.send(net::FrameStart{frame.seq, frame.width, frame.height, frame.flags, len});
      !sent) {
    return sent;
  }
  for (std::size_t at = 0; at < frame.payload.size(); at += kScreenChunkBytes) {
    const auto first = frame.payload.begin() + static_cast<std::ptrdiff_t>(at);
    const auto last = frame.payload.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                  at + kScreenChunkBytes, frame.payload.size()));
    if (auto sent = sender.send(net::FrameChunk{frame.seq, core::Bytes(first, last)}); !sent) {
      return sent;
    }
  }
  return sender.send(net::FrameEnd{frame.seq});
}

void screen_stream_loop(platform::ScreenCapture& capture, MessageSender& sender,
                        const std::atomic<bool>& stop, const StreamLog& log,
                        std::chrono::milliseconds round) {
  log("screen stream: started");
  FrameEncoder encoder;
  bool warned = false;
  while (!stop.load()) {
    const auto round_start = Clock::now();
    auto frame = capture.capture();
    if (!frame) {
      if (!warned) {
        log("screen stream: capture unavailable (permission or headless), retrying quietly");
        warned = true;
      }
    } else if (auto encoded = encoder.encode(*frame)) {
      if (auto sent = send_frame(sender, *encoded); !sent) {
        log(fmt::format("screen stream: send failed ({}), stopping", sent.error().text));
        break;
      }
      encoder.sent(std::move(*frame));
    }
    pause_until(round_start + round, stop);
  }
  log("screen stream: stopped");
}

}  // namespace qx::engine
