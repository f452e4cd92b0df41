#include "platform/rgba_scale.h"

#include <gtest/gtest.h>

#include <array>

namespace qx::platform {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

RgbaImage image_of(std::uint32_t width, std::uint32_t height, std::initializer_list<Pixel> px) {
  RgbaImage image{width, height, {}};
  for (const Pixel& p : px)
    image.pixels.insert(image.pixels.end(), p.begin(), p.end());
  return image;
}

Pixel at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr Pixel kRed{255, 0, 0, 255};
constexpr Pixel kBlue{0, 0, 255, 255};
constexpr Pixel kClear{0, 0, 0, 0};

TEST(ScaleRgba, EachTargetPixelAveragesTheBlockItCovers) {
  // Quadrants of 2 x 2: red, blue / a red and blue mix, half clear and half red.
  const RgbaImage image = image_of(4, 4,
                                   {kRed, kRed, kBlue, kBlue,   //
                                    kRed, kRed, kBlue, kBlue,   //
                                    kRed, kBlue, kClear, kRed,  //
                                    kBlue, kRed, kRed, kClear});
  const RgbaImage small = scale_rgba(image, 2, 2);
  ASSERT_EQ(small.pixels.size(), 16u);
  EXPECT_EQ(at(small, 0, 0), kRed);
  EXPECT_EQ(at(small, 1, 0), kBlue);
  EXPECT_EQ(at(small, 0, 1), (Pixel{128, 0, 128, 255}));
  // The clear pixels thin the alpha but do not darken the red.
  EXPECT_EQ(at(small, 1, 1), (Pixel{255, 0, 0, 128}));
}

TEST(ScaleRgba, UnevenAndGrowingSizesCoverTheWholeSource) {
  const RgbaImage column = image_of(1, 3, {kRed, kRed, kBlue});
  const RgbaImage two = scale_rgba(column, 1, 2);
  EXPECT_EQ(at(two, 0, 0), kRed);
  EXPECT_EQ(at(two, 0, 1), (Pixel{128, 0, 128, 255}));  // rows 1 and 2

  const RgbaImage grown = scale_rgba(image_of(1, 1, {kBlue}), 3, 2);
  ASSERT_EQ(grown.pixels.size(), 24u);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 3; ++x)
      EXPECT_EQ(at(grown, x, y), kBlue);
}

TEST(ScaleRgba, NothingToScaleGivesAnEmptyImage) {
  EXPECT_TRUE(scale_rgba(image_of(1, 1, {kRed}), 0, 4).pixels.empty());
  EXPECT_TRUE(scale_rgba(RgbaImage{}, 16, 16).pixels.empty());
  // A source shorter than its stated size is refused rather than read past its end.
  EXPECT_TRUE(scale_rgba(image_of(2, 2, {kRed}), 1, 1).pixels.empty());
}

}  // namespace
}  // namespace qx::platform
