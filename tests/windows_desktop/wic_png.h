#pragma once

// PNG decoding through the system's imaging component, as a reference that shares no code with
// the tree's PNG writer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qx::test {

struct DecodedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, red, green, blue, alpha
};

// The image, or the step that failed.
struct WicResult {
  std::optional<DecodedImage> image;
  std::string error;
};

WicResult decode_png_with_wic(std::span<const std::uint8_t> png);

}  // namespace qx::test
