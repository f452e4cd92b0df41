#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "platform/platform_error.h"
#include "platform/screen.h"

namespace qx::platform {

// A picture of the screen: four bytes a pixel in the order red, green, blue, alpha, rows from
// top to bottom with no padding between them, so `pixels` holds width * height * 4 bytes.
struct RgbaFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  friend bool operator==(const RgbaFrame&, const RgbaFrame&) = default;
};

// Captures are scaled down to at most this width: the viewer shows the peer's screen in a
// window, and a narrower frame keeps the stream small.
inline constexpr std::uint32_t kMaxCaptureWidth = 1024;

// The desktop as a controlling peer's screen viewer sees it.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // One frame of the primary screen at capture_size() of it, every alpha 255.
  virtual std::expected<RgbaFrame, PlatformError> capture() = 0;
};

// The size a screen is captured at: as it is up to kMaxCaptureWidth pixels wide, otherwise
// scaled by kMaxCaptureWidth / width in double precision and truncated, each side at least 1.
// Truncation makes some widths (1122, for example) come out one pixel narrower than the limit.
ScreenSize capture_size(ScreenSize screen);

// Scales a picture whose pixels are stored blue, green, red and an unused byte (the layout of
// 32-bit desktop bitmaps) onto `target`, taking for each target pixel the source pixel it
// falls on, and gives it in RGBA with alpha 255. `stride` is the distance between source rows
// in bytes, at least width * 4; `source` holds height rows of it (the last may be shorter).
// A source that does not hold that many bytes gives a black picture.
RgbaFrame scale_bgrx_to_rgba(std::span<const std::uint8_t> source, ScreenSize source_size,
                             std::size_t stride, ScreenSize target);

}  // namespace qx::platform
