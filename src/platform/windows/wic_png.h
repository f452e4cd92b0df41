#pragma once

// PNG pictures decoded by the system's imaging component (WIC), which every Windows has and
// Wine provides as well, so the program carries no decoder of its own.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/shell_api.h"

namespace qx::platform {

// Straight (not premultiplied) RGBA pixels; none when the bytes are no PNG the system reads.
std::optional<RgbaImage> decode_png_wic(std::span<const std::uint8_t> png);

}  // namespace qx::platform
