#include "engine/clipboard/stream_digest.h"

#include <gtest/gtest.h>

namespace qx::engine {
namespace {

// Chunks of differing sizes and bytes, more of them than may wait at once, some written into
// buffers handed back by spare(): the digest is that of the whole stream in order.
TEST(StreamDigest, HashesEveryChunkInOrderWhateverBuffersCarryThem) {
  for (const std::size_t depth : {1u, 3u, 8u}) {
    SCOPED_TRACE(depth);
    StreamDigest digest(depth);
    core::Bytes whole;
    for (std::size_t i = 0; i < 40; ++i) {
      core::Bytes chunk = digest.spare();
      chunk.assign(1 + (i * 7919) % 5000, static_cast<std::uint8_t>(i));
      whole.insert(whole.end(), chunk.begin(), chunk.end());
      digest.add(std::move(chunk));
    }
    EXPECT_EQ(digest.finish(), core::sha256_digest(whole));
  }
}

TEST(StreamDigest, NothingAddedIsTheDigestOfNothingAndUnfinishedStreamsEnd) {
  EXPECT_EQ(StreamDigest().finish(), core::sha256_digest(std::string_view()));
  StreamDigest dropped(1);
  for (int i = 0; i < 8; ++i)
    dropped.add(core::Bytes(100'000, 1));
  // Dropped here with chunks still waiting: the thread ends without them.
}

}  // namespace
}  // namespace qx::engine
