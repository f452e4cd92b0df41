/*
 * Checks the side that sends the screen. For each capture, FrameEncoder picks a key frame, a delta
 * against the last frame reported through sent(), or nothing, and it numbers only what it sends.
 * send_frame splits an encoded frame into a start, chunks of at most kScreenChunkBytes and an end.
 * screen_stream_loop captures, encodes and sends each round until stop is set or a send fails.
 * Sent messages are replayed through FrameAssembler to check that the pictures arrive, and the
 * engine log is read back for the start, stop and failure lines.
 */
#include "engine/screen/screen_stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/engine_log.h"
#include "engine/screen/frame_assembler.h"
#include "engine/support/recording_sender.h"
#include "platform/fake/scripted_screen_capture.h"
#include "support/temp_dir.h"

namespace qx::engine {
namespace {

using platform::RgbaFrame;
using platform::fake::desktop_frame;
using platform::fake::paint_rect;
using platform::fake::solid_frame;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FrameEncoder, ChoosesKeyDeltaOrNothing) {
  struct Step {
    RgbaFrame frame;
    std::optional<std::uint8_t> flags;  // none: nothing is sent
    std::optional<std::size_t> payload;
  };
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  // 1024 x 576 x 4 is 2359296 bytes; unchanged, its delta is 18432 runs of 128 zeros at two bytes
  // each, 36864.
  const RgbaFrame desk = desktop_frame(1024, 576);
  RgbaFrame moved = desk;
  paint_rect(moved, 300, 200, 40, 20, 255, 0, 0);
  // A black 4 x 4 is 64 bytes, and its zero delta is one run of 64, two bytes. The white one
  // codes, key or delta, to a single two-byte run.
  const Case cases[] = {
      // An unchanged desktop still costs two bytes per 128 zeros of its delta.
      {"unchanged desktop sends a delta",
       {{desk, kKeyFrameFlag, {}}, {desk, 0, 36864}, {moved, 0, {}}}},
      // Delta 2 bytes, key 64: too small a change to send, and the number is kept.
      {"unchanged black 4x4 sends nothing",
       {{solid_frame(4, 4, 0, 0, 0), kKeyFrameFlag, 64},
        {solid_frame(4, 4, 0, 0, 0), std::nullopt, {}},
        {solid_frame(4, 4, 0, 0, 0), std::nullopt, {}}}},
      // The two-byte delta is not shorter than the two-byte key.
      {"unchanged white 4x4 sends key frames",
       {{solid_frame(4, 4, 255, 255, 255), kKeyFrameFlag, 2},
        {solid_frame(4, 4, 255, 255, 255), kKeyFrameFlag, 2}}},
      {"a new resolution starts with a key frame",
       {{desk, kKeyFrameFlag, {}}, {desktop_frame(1024, 575), kKeyFrameFlag, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameEncoder encoder;
    std::uint32_t seq = 0;
    for (const auto& step : c.steps) {
      // encode only chooses; sent() below makes the frame the reference for the next delta and is
      // skipped when nothing went out.
      auto encoded = encoder.encode(step.frame);
      ASSERT_EQ(encoded.has_value(), step.flags.has_value());
      if (!encoded) {
        // A skipped frame takes no number, so last_seq stays at the last one sent.
        EXPECT_EQ(encoder.last_seq(), seq);
        continue;
      }
      EXPECT_EQ(encoded->seq, ++seq);
      EXPECT_EQ(encoded->flags, *step.flags);
      EXPECT_EQ(encoded->width, step.frame.width);
      if (step.payload) {
        EXPECT_EQ(encoded->payload.size(), *step.payload);
      }
      encoder.sent(step.frame);
    }
  }
}

TEST(SendFrame, SplitsThePayloadIntoChunks) {
  struct Case {
    std::size_t payload;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {kScreenChunkBytes, {kScreenChunkBytes}},
      {2 * kScreenChunkBytes + 1, {kScreenChunkBytes, kScreenChunkBytes, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    test::RecordingSender sender;
    // Seq 7, 3 x 2, flags 1; the bytes are numbered by position so that the joined chunks show
    // their order.
    EncodedFrame frame{7, 3, 2, 1, core::Bytes(c.payload)};
    for (std::size_t i = 0; i < c.payload; ++i)
      frame.payload[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(send_frame(sender, frame));
    // The start and the end bracket the chunks; an empty payload sends only those two.
    ASSERT_EQ(sender.sent.size(), c.chunks.size() + 2);
    EXPECT_EQ(sender.sent.front(),
              net::Message(net::FrameStart{7, 3, 2, 1, static_cast<std::uint32_t>(c.payload)}));
    core::Bytes joined;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const auto& chunk = std::get<net::FrameChunk>(sender.sent[i + 1]);
      EXPECT_EQ(chunk.seq, 7u);
      EXPECT_EQ(chunk.data.size(), c.chunks[i]);
      joined.insert(joined.end(), chunk.data.begin(), chunk.data.end());
    }
    EXPECT_EQ(joined, frame.payload);
    EXPECT_EQ(sender.sent.back(), net::Message(net::FrameEnd{7}));
  }
}

// A stream run on the test's thread until the screen was captured `rounds` times.
struct StreamRun {
  qx::test::TempDir dir{"qx-screen"};
  platform::fake::ScriptedScreenCapture screen;
  test::RecordingSender sender;
  std::atomic<bool> stop{false};
  // Log lines go to the engine log in the temporary directory, and log() reads them back.
  const StreamLog log_line = [this](std::string_view text) {
    core::append_engine_log(dir.path(), text);
  };

  void run(int rounds) {
    // The capture callback sees each capture's count; after the rounds-th capture it sets stop, so
    // the loop ends without capturing again.
    screen.on_capture([&, rounds](int n) {
      if (n >= rounds) stop = true;
    });
    // With a zero interval, rounds follow each other without waiting.
    screen_stream_loop(screen, sender, stop, log_line, std::chrono::milliseconds(0));
  }
  std::string log() const { return read_file(core::engine_log_path(dir.path())); }
  std::size_t count_lines(std::string_view text) const {
    const std::string all = log();
    std::size_t n = 0;
    // Searching again from one past each hit counts every occurrence.
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
      ++n;
    return n;
  }
};

TEST(ScreenStreamLoop, StreamsFramesThatAssembleIntoTheScreen) {
  StreamRun s;
  const RgbaFrame first = desktop_frame(300, 200);
  RgbaFrame second = first;
  paint_rect(second, 10, 10, 30, 5, 1, 2, 3);
  s.screen.show(first);
  s.screen.show(second);
  // A third resolution starts with a key frame; with four rounds, the capture gives this picture
  // twice.
  s.screen.show(desktop_frame(200, 300));
  s.run(4);

  ScreenFrameSlot slot;
  FrameAssembler assembler(slot);
  std::vector<std::pair<std::uint8_t, RgbaFrame>> seen;  // flags and picture of each frame
  std::uint8_t flags = 0;
  // Replays everything sent through an assembler; at each end, the slot must hold that seq.
  for (const auto& m : s.sender.sent) {
    if (const auto* start = std::get_if<net::FrameStart>(&m)) flags = start->flags;
    assembler.handle(m);
    if (const auto* end = std::get_if<net::FrameEnd>(&m)) {
      const auto frame = slot.latest();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->seq, end->seq);
      seen.emplace_back(flags, RgbaFrame{frame->w, frame->h, frame->pixels});
    }
  }
  // The fourth capture repeats the third: its delta is sent as the screen did not change.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::pair(kKeyFrameFlag, first));
  EXPECT_EQ(seen[1], std::pair(std::uint8_t{0}, second));
  EXPECT_EQ(seen[2], std::pair(kKeyFrameFlag, desktop_frame(200, 300)));
  EXPECT_EQ(seen[3], std::pair(std::uint8_t{0}, desktop_frame(200, 300)));
  EXPECT_EQ(s.count_lines("] screen stream: started\n"), 1u);
  EXPECT_TRUE(s.log().ends_with("] screen stream: stopped\n")) << s.log();
}

TEST(ScreenStreamLoop, LogsAFailingCaptureOnceAndKeepsTrying) {
  StreamRun s;
  // Captures fail, give one white 4 x 4 frame, then fail again.
  s.screen.fail();
  s.screen.show(solid_frame(4, 4, 255, 255, 255));
  s.screen.fail();
  s.run(5);
  EXPECT_EQ(s.screen.captures(), 5);
  EXPECT_EQ(s.count_lines("screen stream: capture unavailable (permission or headless), "
                          "retrying quietly\n"),
            1u);
  // The one frame captured between the failures went out as frame 1.
  EXPECT_EQ(s.sender.sent.back(), net::Message(net::FrameEnd{1}));
}

TEST(ScreenStreamLoop, AFailedSendEndsTheStream) {
  StreamRun s;
  s.screen.show(desktop_frame(300, 200));
  s.sender.fail_from = 2;  // FrameStart and the first chunk go out
  s.run(100);
  // Only one capture happened and stop was never set, so the send failure alone ended the loop.
  EXPECT_EQ(s.screen.captures(), 1);
  EXPECT_FALSE(s.stop.load());
  const std::string log = s.log();
  EXPECT_NE(log.find("] screen stream: send failed (connection broken), stopping\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with("] screen stream: stopped\n")) << log;
}

TEST(ScreenStreamLoop, AStopBeforeTheFirstRoundCapturesNothing) {
  StreamRun s;
  // stop is set before the loop begins.
  s.stop = true;
  screen_stream_loop(s.screen, s.sender, s.stop, s.log_line, std::chrono::milliseconds(0));
  EXPECT_EQ(s.screen.captures(), 0);
  // "screen stream: st" matches both the started line and the stopped line.
  EXPECT_EQ(s.count_lines("screen stream: st"), 2u);
}

}  // namespace
}  // namespace qx::engine
