// Feeds a peer's screen messages, made from arbitrary bytes, to the frame assembler. Besides
// not crashing or allocating beyond the bounds, every published frame must hold exactly
// width * height * 4 bytes. The bytes are also run through the payload code: what encodes
// must decode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "engine/screen/frame_assembler.h"
#include "engine/screen/screen_codec.h"

namespace {

// Takes n bytes (little-endian) from the input, zeros past its end.
std::uint32_t take(std::span<const std::uint8_t>& in, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t byte = in.empty() ? 0 : in.front();
    if (!in.empty()) in = in.subspan(1);
    v |= byte << (8 * i);
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  const qx::core::Bytes code = qx::engine::rle_encode(in);
  if (qx::engine::rle_decode(code, size) != qx::core::Bytes(in.begin(), in.end())) {
    __builtin_trap();
  }

  qx::engine::ScreenFrameSlot slot;
  qx::engine::FrameAssembler assembler(slot);
  while (!in.empty()) {
    switch (take(in, 1) % 3) {
      case 0: {
        // Small sides mostly, so that frames can complete; the top bits reach the bounds.
        const std::uint32_t w = take(in, 1) | (take(in, 1) & 0x80 ? take(in, 4) : 0);
        const std::uint32_t h = take(in, 1) | (take(in, 1) & 0x80 ? take(in, 4) : 0);
        const auto flags = static_cast<std::uint8_t>(take(in, 1));
        const std::uint32_t len = take(in, 2) | (take(in, 1) & 0x80 ? take(in, 4) : 0);
        assembler.on_frame_start({take(in, 1), w, h, flags, len});
        break;
      }
      case 1: {
        const std::uint32_t seq = take(in, 1);
        const std::size_t n = std::min<std::size_t>(take(in, 2), in.size());
        assembler.on_frame_chunk({seq, qx::core::Bytes(in.begin(), in.begin() + n)});
        in = in.subspan(n);
        break;
      }
      default:
        assembler.on_frame_end({take(in, 1)});
        if (auto frame = slot.latest();
            frame && frame->pixels.size() != std::uint64_t{frame->w} * frame->h * 4) {
          __builtin_trap();
        }
    }
  }
  return 0;
}
