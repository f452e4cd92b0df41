/*
 * Checks that FrameAssembler rebuilds screen frames from start, chunk and end messages and
 * publishes them to a ScreenFrameSlot. A payload is RLE code. When bit 0 of the flags is set, the
 * decoded bytes are the picture. Otherwise they are XORed onto the last published picture of the
 * same byte length. Frames that end without their start, come up short, decode to another size,
 * lack a reference or declare sizes past the bounds are dropped and leave the slot as it was.
 * Chunks of another seq, or past the declared length, are ignored.
 */
#include "engine/screen/frame_assembler.h"

#include <gtest/gtest.h>

#include "engine/screen/screen_codec.h"

namespace qx::engine {
namespace {

using core::Bytes;

// A 2 x 1 picture and its code.
const Bytes kPixels{1, 2, 3, 255, 4, 5, 6, 255};

// The assembler publishes into slot, so slot is declared first and is built before the assembler
// that refers to it.
struct Assembly {
  ScreenFrameSlot slot;
  FrameAssembler assembler{slot};

  // Sends a whole frame: start, the payload in chunks of `chunk` bytes, end.
  void frame(std::uint32_t seq, std::uint32_t w, std::uint32_t h, std::uint8_t flags,
             const Bytes& payload, std::size_t chunk = 3) {
    // The declared length is the whole payload's size; with the default chunk of 3, an 8-byte
    // payload goes out as 3, 3 and 2 bytes.
    assembler.on_frame_start({seq, w, h, flags, static_cast<std::uint32_t>(payload.size())});
    for (std::size_t at = 0; at < payload.size(); at += chunk) {
      const auto last = std::min(at + chunk, payload.size());
      assembler.on_frame_chunk({seq, Bytes(payload.begin() + at, payload.begin() + last)});
    }
    assembler.on_frame_end({seq});
  }
  // Copies the latest frame out of the slot so that tests compare values.
  std::optional<ScreenFrame> shown() const {
    auto f = slot.latest();
    return f ? std::optional(*f) : std::nullopt;
  }
};

TEST(FrameAssembler, PublishesKeyAndDeltaFrames) {
  Assembly a;
  a.frame(1, 2, 1, 1, rle_encode(kPixels));
  EXPECT_EQ(a.shown(), (ScreenFrame{1, 2, 1, kPixels}));
  // Only the second pixel's red changes: 4 ^ 9.
  const Bytes delta{0, 0, 0, 0, 4 ^ 9, 0, 0, 0};
  // Flags 0 make this a delta: 4 XOR (4 ^ 9) is 9, so the second pixel's red becomes 9.
  a.frame(2, 2, 1, 0, rle_encode(delta));
  EXPECT_EQ(a.shown(), (ScreenFrame{2, 2, 1, {1, 2, 3, 255, 9, 5, 6, 255}}));
  // Only bit 0 of the flags tells a key frame.
  a.frame(3, 2, 1, 0xfe, rle_encode(delta));
  // The same delta applied again turns the 9 back into 4, giving kPixels, which shows that 0xfe
  // was taken as a delta.
  EXPECT_EQ(a.shown()->pixels, kPixels);
}

TEST(FrameAssembler, DropsDeltaFramesWithoutAMatchingReference) {
  Assembly a;
  const Bytes zero_delta = rle_encode(Bytes(8, 0));
  // No key frame has arrived yet, so this delta has nothing to apply to.
  a.frame(1, 2, 1, 0, zero_delta);
  EXPECT_FALSE(a.shown());
  a.frame(2, 2, 1, 1, rle_encode(kPixels));
  a.frame(3, 1, 1, 0, rle_encode(Bytes(4, 0)));  // another length than the reference
  EXPECT_EQ(a.shown(), (ScreenFrame{2, 2, 1, kPixels}));
  // Width and height are not compared, only the length: 1 x 2 applies to a 2 x 1 reference.
  a.frame(4, 1, 2, 0, zero_delta);
  // A zero delta leaves the pixels as they were; the frame takes seq 4 and the new size 1 x 2.
  EXPECT_EQ(a.shown(), (ScreenFrame{4, 1, 2, kPixels}));
}

TEST(FrameAssembler, DropsIncompleteOrMismatchedFrames) {
  const Bytes code = rle_encode(kPixels);
  struct Case {
    std::string_view name;
    std::function<void(FrameAssembler&)> feed;
  };
  const auto len = static_cast<std::uint32_t>(code.size());
  const Case cases[] = {
      {"end without start", [&](FrameAssembler& f) { f.on_frame_end({1}); }},
      {"end of another seq",
       [&](FrameAssembler& f) {
         f.on_frame_start({1, 2, 1, 1, len});
         f.on_frame_chunk({1, code});
         f.on_frame_end({2});
       }},
      {"payload short of len",
       [&](FrameAssembler& f) {
         // One declared byte never arrives, so at the end the payload is incomplete.
         f.on_frame_start({1, 2, 1, 1, len + 1});
         f.on_frame_chunk({1, code});
         f.on_frame_end({1});
       }},
      {"payload that decodes to another size",
       [&](FrameAssembler& f) {
         // A 3 x 1 picture needs 12 bytes, but the code decodes to 8.
         f.on_frame_start({1, 3, 1, 1, len});
         f.on_frame_chunk({1, code});
         f.on_frame_end({1});
       }},
      {"a new start drops the pending frame",
       [&](FrameAssembler& f) {
         f.on_frame_start({1, 2, 1, 1, len});
         f.on_frame_chunk({1, code});
         f.on_frame_start({2, 2, 1, 1, len});
         // After the second start, seq 1's data is gone, so its end matches nothing.
         f.on_frame_end({1});
       }},
      {"the end was taken already",
       [&](FrameAssembler& f) {
         f.on_frame_start({1, 2, 1, 1, len});
         f.on_frame_chunk({1, code});
         // The mismatched end discards the pending frame, so the later, correct end has nothing to
         // complete.
         f.on_frame_end({9});
         f.on_frame_end({1});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Assembly a;
    c.feed(a.assembler);
    // Each case gets a fresh Assembly, so no case inherits another's state.
    EXPECT_FALSE(a.shown());
  }
}

TEST(FrameAssembler, IgnoresStrayAndOverflowingChunks) {
  Assembly a;
  const Bytes code = rle_encode(kPixels);
  a.assembler.on_frame_start({5, 2, 1, 1, static_cast<std::uint32_t>(code.size())});
  // Seq 4 is not the pending frame, so its bytes are ignored.
  a.assembler.on_frame_chunk({4, {9, 9}});
  a.assembler.on_frame_chunk({5, Bytes(code.begin(), code.begin() + 4)});
  // Added to the 4 bytes already taken, this would pass the declared length, so it is ignored and
  // the frame still completes from the chunks around it.
  a.assembler.on_frame_chunk({5, Bytes(code.size(), 0)});  // would overflow len
  a.assembler.on_frame_chunk({5, Bytes(code.begin() + 4, code.end())});
  a.assembler.on_frame_end({5});
  EXPECT_EQ(a.shown(), (ScreenFrame{5, 2, 1, kPixels}));
}

TEST(FrameAssembler, RefusesSizesBeyondTheBoundsBeforeReserving) {
  struct Case {
    std::string_view name;
    net::FrameStart start;
  };
  // A 2 x 1 picture has 8 pixel bytes, so the second case sits one byte above 2 * 8 + 1024 = 1040.
  const Case cases[] = {
      {"payload over 64 MiB", {1, 4096, 4096, 1, kMaxFramePayload + 1}},
      {"payload over twice the pixels", {1, 2, 1, 1, 2 * 8 + 1024 + 1}},
      {"dimensions whose product overflows", {1, 0xffffffff, 0xffffffff, 1, 1024}},
      {"a picture larger than this side accepts", {1, 4096, 4097, 1, 1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Assembly a;
    a.assembler.on_frame_start(c.start);
    // At most 16 zero bytes follow, enough for a frame to complete if its start had been taken.
    a.assembler.on_frame_chunk({1, Bytes(c.start.len > 16 ? 16 : c.start.len, 0)});
    a.assembler.on_frame_end({1});
    EXPECT_FALSE(a.shown());
  }
  // The longest code of a picture, every byte a run of one (header 128), is taken.
  Assembly a;
  Bytes longest;
  // Each of the 8 bytes becomes header 128 plus the byte, 16 bytes in all, twice the picture's
  // size.
  for (std::uint8_t b : kPixels)
    longest.insert(longest.end(), {128, b});
  a.frame(1, 2, 1, 1, longest);
  EXPECT_EQ(a.shown(), (ScreenFrame{1, 2, 1, kPixels}));
  // An empty picture with an empty payload is a frame too.
  a.frame(2, 0, 7, 1, {});
  EXPECT_EQ(a.shown(), (ScreenFrame{2, 0, 7, {}}));
}

}  // namespace
}  // namespace qx::engine
