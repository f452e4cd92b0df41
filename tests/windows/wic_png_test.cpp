/*
 * Encodes a small RGBA image with png_from_rgba, decodes it through decode_png_wic to check size
 * and straight pixel bytes, then checks that GIF bytes, empty input and a truncated PNG decode to
 * nothing.
 */
#include "platform/windows/wic_png.h"

#include <gtest/gtest.h>

#include "platform/png_writer.h"

namespace qx::platform {
namespace {

TEST(WicPng, DecodesStraightRgbaAndRefusesWhatIsNoPng) {
  // Half-transparent pixels keep their colour: the pixels are not premultiplied.
  const std::vector<std::uint8_t> rgba = {10, 20, 30, 128, 255, 0,   0,   255,  //
                                          0,  0,  0,  0,   7,   193, 96,  255,  //
                                          1,  2,  3,  4,   250, 251, 252, 253};
  // Two columns by three rows at four bytes each: the 24 bytes above.
  const core::Bytes png = png_from_rgba(2, 3, rgba);
  const auto image = decode_png_wic(png);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 3u);
  EXPECT_EQ(image->pixels, rgba);

  const std::uint8_t not_png[] = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
  EXPECT_FALSE(decode_png_wic(not_png));
  EXPECT_FALSE(decode_png_wic({}));
  // Keeping only the first half of the bytes ends the stream partway through.
  const core::Bytes cut(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
  EXPECT_FALSE(decode_png_wic(cut));
}

}  // namespace
}  // namespace qx::platform
