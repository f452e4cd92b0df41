/*
 * Resizes an RGBA image by box averaging. For each target pixel, covered() gives the source rows
 * and columns it spans, and scale_rgba() averages that rectangle: colour weighted by alpha, alpha
 * as a plain mean.
 */
#include "platform/rgba_scale.h"

#include <algorithm>

namespace qx::platform {
namespace {

// The source span [first, last) that target index i of count covers on a side of size.
struct Span {
  std::uint32_t first;
  std::uint32_t last;
};

// The products go through 64 bits so that i * size cannot wrap. Example: i=1, count=3, size=10
// gives [3, 6). When enlarging, i=1, count=5, size=2 gives first=last=0, and the max widens it to
// [0, 1).
Span covered(std::uint32_t i, std::uint32_t count, std::uint32_t size) {
  const auto first = static_cast<std::uint32_t>(std::uint64_t{i} * size / count);
  const auto last = static_cast<std::uint32_t>(std::uint64_t{i + 1} * size / count);
  return {first, std::max(last, first + 1)};
}

}  // namespace

RgbaImage scale_rgba(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  RgbaImage out;
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0 ||
      image.pixels.size() < std::size_t{image.width} * image.height * 4) {
    return out;
  }
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 4);
  for (std::uint32_t ty = 0; ty < height; ++ty) {
    const Span rows = covered(ty, height, image.height);
    for (std::uint32_t tx = 0; tx < width; ++tx) {
      const Span cols = covered(tx, width, image.width);
      std::uint64_t weighted[3] = {};
      std::uint64_t alpha = 0;
      for (std::uint32_t y = rows.first; y < rows.last; ++y) {
        const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + cols.first) * 4];
        for (std::uint32_t x = cols.first; x < cols.last; ++x, p += 4) {
          for (int c = 0; c < 3; ++c)
            weighted[c] += std::uint64_t{p[c]} * p[3];
          alpha += p[3];
        }
      }
      const std::uint64_t count = std::uint64_t{rows.last - rows.first} * (cols.last - cols.first);
      std::uint8_t* q = &out.pixels[(std::size_t{ty} * width + tx) * 4];
      for (int c = 0; c < 3; ++c)
        q[c] = alpha ? static_cast<std::uint8_t>((weighted[c] + alpha / 2) / alpha) : 0;
      // count is at least 1, since covered() never returns an empty span.
      q[3] = static_cast<std::uint8_t>((alpha + count / 2) / count);
    }
  }
  return out;
}

}  // namespace qx::platform
