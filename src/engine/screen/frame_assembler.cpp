#include "engine/screen/frame_assembler.h"

#include <algorithm>
#include <utility>

#include "engine/screen/screen_codec.h"

namespace qx::engine {
namespace {

// A payload may code at most twice the raw pixels plus a little: the run-length code never
// grows its input by more than one byte in 128.
bool payload_size_acceptable(const net::FrameStart& start) {
  if (start.len > kMaxFramePayload) return false;
  const std::uint64_t pixels = std::uint64_t{start.w} * start.h;  // cannot overflow 64 bits
  if (pixels == 0) return true;
  // len is below 2^26, so any picture of 2^23 pixels or more allows it; below that the bound
  // fits easily in 64 bits.
  return pixels >= (std::uint64_t{kMaxFramePayload} >> 3) || start.len <= pixels * 8 + 1024;
}

// The picture's size in bytes, when it is one this side accepts.
std::optional<std::size_t> pixel_bytes(const net::FrameStart& start) {
  const std::uint64_t pixels = std::uint64_t{start.w} * start.h;
  if (pixels > kMaxFramePixelBytes / 4) return std::nullopt;
  return static_cast<std::size_t>(pixels * 4);
}

}  // namespace

void FrameAssembler::on_frame_start(const net::FrameStart& start) {
  pending_.reset();
  if (!payload_size_acceptable(start) || !pixel_bytes(start)) return;
  pending_ = Pending{start, {}};
}

void FrameAssembler::on_frame_chunk(const net::FrameChunk& chunk) {
  if (!pending_ || pending_->start.seq != chunk.seq) return;
  auto& payload = pending_->payload;
  const std::size_t len = pending_->start.len;
  if (chunk.data.size() > len - payload.size()) return;
  // Room grows with what arrived, up to the announced length and never past it: a FrameStart
  // alone costs nothing, whatever length it names.
  const std::size_t needed = payload.size() + chunk.data.size();
  if (payload.capacity() < needed) {
    payload.reserve(std::min(len, std::max(needed, payload.capacity() * 2)));
  }
  payload.insert(payload.end(), chunk.data.begin(), chunk.data.end());
}

void FrameAssembler::on_frame_end(const net::FrameEnd& end) {
  std::optional<Pending> frame = std::exchange(pending_, std::nullopt);
  if (!frame || frame->start.seq != end.seq || frame->payload.size() != frame->start.len) return;
  const std::size_t expected = *pixel_bytes(frame->start);
  auto decoded = rle_decode(frame->payload, expected);
  if (!decoded) return;
  const bool key = (frame->start.flags & 1) != 0;
  if (!key) {
    if (!previous_ || previous_->pixels.size() != expected) return;
    xor_bytes(previous_->pixels, *decoded, *decoded);
  }
  previous_ = std::make_shared<const ScreenFrame>(
      ScreenFrame{frame->start.seq, frame->start.w, frame->start.h, std::move(*decoded)});
  slot_->publish(previous_);
}

void FrameAssembler::handle(const net::Message& message) {
  if (const auto* start = std::get_if<net::FrameStart>(&message)) {
    on_frame_start(*start);
  } else if (const auto* chunk = std::get_if<net::FrameChunk>(&message)) {
    on_frame_chunk(*chunk);
  } else if (const auto* end = std::get_if<net::FrameEnd>(&message)) {
    on_frame_end(*end);
  }
}

}  // namespace qx::engine
