#include "platform/screen_capture.h"

#include <cmath>
#include <limits>

namespace qx::platform {
namespace {

// A side of the scaled size: truncated toward zero, saturated to 32-bit signed (as the screen
// metrics are), NaN as 0, and raised to at least one pixel.
std::uint32_t scaled_side(std::uint32_t side, double factor) {
  const double value = static_cast<double>(side) * factor;
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  std::uint32_t out = 0;
  if (std::isnan(value) || value < 1) {
    out = 0;
  } else if (value >= kMax) {
    out = static_cast<std::uint32_t>(kMax);
  } else {
    out = static_cast<std::uint32_t>(value);
  }
  return out < 1 ? 1 : out;
}

}  // namespace

ScreenSize capture_size(ScreenSize screen) {
  const double factor =
      screen.width > kMaxCaptureWidth ? static_cast<double>(kMaxCaptureWidth) / screen.width : 1.0;
  return {scaled_side(screen.width, factor), scaled_side(screen.height, factor)};
}

RgbaFrame scale_bgrx_to_rgba(std::span<const std::uint8_t> source, ScreenSize source_size,
                             std::size_t stride, ScreenSize target) {
  RgbaFrame out{target.width, target.height, {}};
  out.pixels.resize(std::size_t{target.width} * target.height * 4);
  if (source_size.width == 0 || source_size.height == 0 || stride < source_size.width * 4ull ||
      source.size() < (source_size.height - 1ull) * stride + source_size.width * 4ull) {
    return out;
  }
  // Source column of each target column, worked out once for all rows.
  std::vector<std::size_t> column(target.width);
  for (std::uint32_t x = 0; x < target.width; ++x) {
    column[x] = std::size_t{x} * source_size.width / target.width * 4;
  }
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t y = 0; y < target.height; ++y) {
    const std::size_t sy = std::size_t{y} * source_size.height / target.height;
    const std::uint8_t* row = source.data() + sy * stride;
    for (std::uint32_t x = 0; x < target.width; ++x) {
      const std::uint8_t* px = row + column[x];
      dst[0] = px[2];
      dst[1] = px[1];
      dst[2] = px[0];
      dst[3] = 255;
      dst += 4;
    }
  }
  return out;
}

}  // namespace qx::platform
