/*
 * Grabs the whole root window as one XImage and turns it into an RGBA frame of capture_size(). A
 * 32-bit blue-green-red-unused image goes straight to scale_bgrx_to_rgba, and any other visual is
 * sampled pixel by pixel through its colour masks. capture() owns the display connection: it opens
 * it on the first call and again whenever the last one was lost. Each call returns either a frame
 * or a screen_capture error naming the step that failed.
 */
#include "platform/linux/x11_screen_capture.h"

#include <X11/Xutil.h>

#include <bit>
#include <memory>

namespace qx::platform {
namespace {

// Lets the unique_ptr release an image with XDestroyImage, which frees the pixel data together
// with the structure.
struct ImageDeleter {
  void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// 32-bit pixels laid out blue, green, red, unused in memory: what a 24-bit desktop gives.
bool is_bgrx(const XImage& image) {
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
         image.green_mask == 0xff00 && image.blue_mask == 0xff;
}

// One colour channel of a pixel, widened to 8 bits.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  // A visual without this channel reads as 0. For example, a 5-bit red mask 0xf800 gives shift 11
  // and bits 5, so 31 widens to 31 * 255 / 31 = 255, while a 10-bit mask keeps its top 8 bits
  // instead.
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const unsigned long value = (pixel & mask) >> shift;
  return bits >= 8 ? static_cast<std::uint8_t>(value >> (bits - 8))
                   : static_cast<std::uint8_t>(value * 255 / ((1ul << bits) - 1));
}

// Any other visual (16-bit desktops, say), pixel by pixel.
RgbaFrame scale_any(XImage& image, ScreenSize source, ScreenSize target) {
  RgbaFrame out{target.width, target.height, {}};
  out.pixels.resize(std::size_t{target.width} * target.height * 4);
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t y = 0; y < target.height; ++y) {
    // Nearest-neighbour sampling: target row y reads source row y * source.height / target.height,
    // worked in size_t so the product cannot overflow 32 bits; halving 1080 rows to 540, row 3
    // reads row 6.
    const auto sy = static_cast<int>(std::size_t{y} * source.height / target.height);
    for (std::uint32_t x = 0; x < target.width; ++x) {
      const auto sx = static_cast<int>(std::size_t{x} * source.width / target.width);
      const unsigned long pixel = XGetPixel(&image, sx, sy);
      dst[0] = channel(pixel, image.red_mask);
      dst[1] = channel(pixel, image.green_mask);
      dst[2] = channel(pixel, image.blue_mask);
      // X images carry no alpha, so every pixel is opaque.
      dst[3] = 255;
      dst += 4;
    }
  }
  return out;
}

}  // namespace

std::expected<RgbaFrame, PlatformError> X11ScreenCapture::capture() {
  // A missing or lost connection is dropped and reopened here, so a desktop that came up or
  // restarted since the last call is picked up.
  if (!connection_ || connection_->lost()) {
    connection_.reset();
    auto opened = x11::Connection::open(display_);
    if (!opened) return std::unexpected(PlatformError::screen_capture(opened.error()));
    connection_ = std::move(*opened);
  }
  x11::SigpipeBlock quiet;
  const ScreenSize size = connection_->screen_size();
  if (size.width == 0 || size.height == 0) {
    return std::unexpected(PlatformError::screen_capture("no screen size"));
  }
  ImagePtr image(XGetImage(connection_->display(), connection_->root(), 0, 0, size.width,
                           size.height, AllPlanes, ZPixmap));
  // A lost connection fails the call even when an image came back, and the next call reopens it.
  if (!image || connection_->lost()) {
    return std::unexpected(PlatformError::screen_capture("XGetImage of the root window failed"));
  }
  const ScreenSize target = capture_size(size);
  if (is_bgrx(*image)) {
    // The span covers every padded row, and bytes_per_line is passed on as the stride because a
    // row may be longer than width * 4.
    const std::span<const std::uint8_t> bytes(
        reinterpret_cast<const std::uint8_t*>(image->data),
        static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(image->height));
    return scale_bgrx_to_rgba(bytes, size, static_cast<std::size_t>(image->bytes_per_line), target);
  }
  return scale_any(*image, size, target);
}

}  // namespace qx::platform
