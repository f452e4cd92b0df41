// Every worker of the program sleeps in a stop-aware wait and is joined after its stop request.
// The stop request runs the wait's callback while the woken thread already removes it, and that
// hand-over must never lose its wake-up (the Windows build's standard library can, unless it is
// built on the system's semaphores): a lost one leaves the join waiting for ever.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace {

TEST(StopAwareWait, EveryStopRequestEndsTheWaitItInterrupts) {
  for (int round = 0; round < 2000; ++round) {
    std::jthread worker([](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any wake;
      std::unique_lock lock(mu);
      wake.wait_for(lock, stop, std::chrono::hours(1), [] { return false; });
    });
    worker.request_stop();
    worker.join();
  }
}

}  // namespace
