#pragma once

// The SHA-256 of a file as it streams through a transfer, computed on a thread of its own: the
// thread that reads, sends or writes the chunks goes on with the next one while the last one is
// hashed, so a transfer runs at the speed of its disk and connection rather than of both plus
// the digest.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/sha256.h"

namespace qx::engine {

class StreamDigest {
 public:
  // At most depth chunks wait for the hashing thread; add blocks while that many do, until
  // the thread has worked the queue down to half, so that a sender or receiver that is
  // faster than the hashing sleeps once per few chunks rather than once per chunk. The
  // thread starts with the first chunk, so an empty file costs none.
  explicit StreamDigest(std::size_t depth = 8) : depth_(depth == 0 ? 1 : depth) {}
  StreamDigest(const StreamDigest&) = delete;
  StreamDigest& operator=(const StreamDigest&) = delete;
  // Chunks not yet hashed are dropped.
  ~StreamDigest();

  // The next chunk of the stream, hashed after every chunk added before it.
  void add(core::Bytes chunk);
  // A buffer to fill with the next chunk (its size and bytes are left over): one whose bytes
  // were already hashed when there is one, so that a long file does not allocate per chunk.
  core::Bytes spare();
  // Waits until every chunk added was hashed and returns the digest of them all. The stream is
  // over: nothing more may be added.
  core::Sha256Digest finish();

 private:
  void run(std::stop_token stop);

  const std::size_t depth_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<core::Bytes> waiting_;
  std::vector<core::Bytes> spares_;
  bool full_ = false;        // add waits for the queue to drain to half
  bool inline_ = false;      // no thread could be started: add hashes on the caller's thread
  bool hashing_ = false;     // the thread holds a chunk taken off waiting_
  core::Sha256State state_;  // the thread's alone until finish has seen it idle
  std::jthread thread_;      // last: it ends before the members it uses go
};

}  // namespace qx::engine
