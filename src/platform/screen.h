#pragma once

#include <cstdint>

namespace qx::platform {

// Sizes and positions on the local screen, in pixels.
struct ScreenSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const ScreenPoint&, const ScreenPoint&) = default;
};

}  // namespace qx::platform
