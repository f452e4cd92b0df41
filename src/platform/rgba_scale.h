#pragma once

// Shrinks a picture to the size a small icon is drawn at (the tray's is 16 or 20 pixels where
// the stored picture has hundreds). Each target pixel averages the source pixels it covers,
// weighted by their alpha, so transparent edges do not darken the colours beside them.

#include <cstdint>

#include "platform/shell_api.h"

namespace qx::platform {

// The image at width x height; an image without pixels when either size is 0 or the source
// holds fewer bytes than its size says. Growing a side repeats source pixels.
RgbaImage scale_rgba(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace qx::platform
