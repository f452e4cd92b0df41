#pragma once

// A single-use countdown for tests that hold threads at a point. It stands in for std::latch,
// whose wait in this libstdc++ can miss the last count_down where there are no futexes (the
// Windows build): it checks the count, then sleeps on a condition variable that the counting
// side signals without taking the mutex.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qx::test {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}

  void count_down() {
    std::lock_guard lock(mu_);
    if (count_ > 0 && --count_ == 0) done_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::ptrdiff_t count_;
};

}  // namespace qx::test
