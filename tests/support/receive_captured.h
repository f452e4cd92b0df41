#pragma once

// Captured events as a capture test waits for them: up to `count`, or what came within `limit`.

#include <chrono>
#include <cstddef>
#include <utility>
#include <vector>

#include "platform/input_capture.h"

namespace qx::test {

inline std::vector<platform::CapturedEvent> receive_captured(platform::CaptureReceiver& events,
                                                             std::size_t count,
                                                             std::chrono::milliseconds limit) {
  std::vector<platform::CapturedEvent> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < count) {
    auto event = events.recv_for(deadline - std::chrono::steady_clock::now());
    if (!event) break;
    out.push_back(std::move(*event));
  }
  return out;
}

}  // namespace qx::test
