#include "engine/clipboard/stream_digest.h"

#include <system_error>
#include <utility>

namespace qx::engine {

StreamDigest::~StreamDigest() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void StreamDigest::add(core::Bytes chunk) {
  if (chunk.empty()) return;
  std::unique_lock lock(mu_);
  if (!thread_.joinable() && !inline_) {
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      inline_ = true;  // no thread to be had: the transfer goes on, hashing as it moves
    }
  }
  if (inline_) {
    core::sha256_update(state_, chunk);
    return;
  }
  if (waiting_.size() >= depth_) {
    full_ = true;
    changed_.wait(lock, [&] { return !full_; });
  }
  waiting_.push_back(std::move(chunk));
  // An idle thread is woken once a few chunks wait (or by finish), so that a thread that keeps
  // up is not woken for every chunk.
  const bool wake = !hashing_ && waiting_.size() == (depth_ + 1) / 2;
  lock.unlock();
  if (wake) changed_.notify_all();
}

core::Bytes StreamDigest::spare() {
  std::lock_guard lock(mu_);
  if (spares_.empty()) return {};
  core::Bytes buffer = std::move(spares_.back());
  spares_.pop_back();
  return buffer;
}

core::Sha256Digest StreamDigest::finish() {
  std::unique_lock lock(mu_);
  if (!waiting_.empty()) changed_.notify_all();  // the last few chunks woke nobody
  changed_.wait(lock, [&] { return waiting_.empty() && !hashing_; });
  return core::sha256_finalize(state_);
}

void StreamDigest::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!changed_.wait(lock, stop, [&] { return !waiting_.empty(); })) return;
    core::Bytes chunk = std::move(waiting_.front());
    waiting_.pop_front();
    hashing_ = true;
    const bool drained = full_ && waiting_.size() <= depth_ / 2;
    if (drained) full_ = false;
    lock.unlock();
    if (drained) changed_.notify_all();  // add may go on
    core::sha256_update(state_, chunk);
    lock.lock();
    hashing_ = false;
    // Enough spares for the chunks that may wait and the one being filled.
    if (spares_.size() <= depth_) spares_.push_back(std::move(chunk));
    if (waiting_.empty()) changed_.notify_all();  // finish may be waiting for this
  }
}

}  // namespace qx::engine
