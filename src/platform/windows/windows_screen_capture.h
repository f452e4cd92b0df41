#pragma once

#include <cstdint>
#include <vector>

#include "platform/screen_capture.h"

namespace qx::platform {

// The primary screen through GDI: the screen's device context stretched into a bitmap of the
// capture size and read back as top-down 32-bit pixels. The pixel buffer is kept between
// captures, so a stream does not allocate it each round. Used by one thread at a time.
class WindowsScreenCapture : public ScreenCapture {
 public:
  std::expected<RgbaFrame, PlatformError> capture() override;

 private:
  std::vector<std::uint8_t> bits_;
};

}  // namespace qx::platform
