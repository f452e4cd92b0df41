#pragma once

// Waiting in tests for something another thread does: poll a condition until it holds or a
// generous limit passes. The limit only matters when the test is failing; a passing test waits
// as long as the work takes.

#include <chrono>
#include <thread>

namespace qx::test {

template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qx::test
