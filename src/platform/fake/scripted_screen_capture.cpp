/*
 * Serves capture results from a queue of scripted frames and errors, and keeps the last one for
 * every later capture. Each capture is numbered under the lock and then passed to an optional
 * hook. The free helpers build test frames: a solid fill, a seeded busy desktop, and clipped
 * rectangle painting that both of the others use.
 */
#include "platform/fake/scripted_screen_capture.h"

#include <algorithm>

namespace qx::platform::fake {

std::expected<RgbaFrame, PlatformError> ScriptedScreenCapture::capture() {
  // This failure is what an empty script gives.
  Result result = std::unexpected(PlatformError::screen_capture("nothing scripted"));
  std::function<void(int)> hook;
  int number = 0;
  {
    std::lock_guard lock(mu_);
    if (!script_.empty()) {
      result = script_.front();
      // The last entry is never removed, so it repeats for every later capture.
      if (script_.size() > 1) script_.pop_front();
    }
    // Numbered under the lock, so captures on several threads each get a distinct number.
    number = ++captures_;
    hook = hook_;
  }
  // Called outside the lock so the hook may call show, fail or captures without deadlock.
  if (hook) hook(number);
  return result;
}

void ScriptedScreenCapture::show(RgbaFrame frame) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(frame));
}

void ScriptedScreenCapture::fail(PlatformError error) {
  std::lock_guard lock(mu_);
  script_.push_back(std::unexpected(std::move(error)));
}

void ScriptedScreenCapture::on_capture(std::function<void(int)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

int ScriptedScreenCapture::captures() const {
  std::lock_guard lock(mu_);
  return captures_;
}

RgbaFrame solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t red,
                      std::uint8_t green, std::uint8_t blue) {
  // Four bytes per pixel, with the size counted in size_t so that width * height * 4 is not
  // computed in 32 bits.
  RgbaFrame frame{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  paint_rect(frame, 0, 0, width, height, red, green, blue);
  return frame;
}

RgbaFrame desktop_frame(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  RgbaFrame frame = solid_frame(width, height, 32, 96, 160);
  // Mixes the seed into the generator's state; seed 0 gives state 1 rather than 0, and a zero
  // state would make every later value zero.
  std::uint32_t state = seed * 2654435761u + 1;
  auto next = [&] {
    // Xorshift with shifts 13, 17 and 5: the same seed always yields the same sequence, and so the
    // same frame.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  // A title bar, a white document with lines of "text", and a gradient panel beside it.
  paint_rect(frame, 0, 0, width, std::min(height, 24u), 230, 230, 230);
  const std::uint32_t doc_w = width * 2 / 3;
  // The document is asked to reach the full height from y = 32; paint_rect clips it to the frame.
  paint_rect(frame, 8, 32, doc_w, height, 255, 255, 255);
  // Text rows start every 14 pixels from y = 40, and stop when fewer than 11 rows remain below
  // one.
  for (std::uint32_t y = 40; y + 10 < height; y += 14) {
    for (std::uint32_t x = 16; x + 1 < doc_w; ++x) {
      // About one column in three gets a mark: 1 pixel wide, 2 tall, dark grey up to 95, offset 0
      // to 7 rows down.
      if (next() % 3 != 0) continue;
      const std::uint8_t shade = static_cast<std::uint8_t>(next() % 96);
      paint_rect(frame, x, y + next() % 8, 1, 2, shade, shade, shade);
    }
  }
  // Only red, green and blue are written, wrapping in 8 bits; alpha stays 255 from the solid fill.
  for (std::uint32_t y = 32; y < height; ++y) {
    for (std::uint32_t x = doc_w + 16; x < width; ++x) {
      std::uint8_t* px = frame.pixels.data() + (std::size_t{y} * width + x) * 4;
      px[0] = static_cast<std::uint8_t>(x + y);
      px[1] = static_cast<std::uint8_t>(x * 3);
      px[2] = static_cast<std::uint8_t>(y * 2);
    }
  }
  return frame;
}

void paint_rect(RgbaFrame& frame, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                std::uint32_t height, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  // Clipping to the frame: with width 100, x = 90 and a width of 20 gives 90 + min(20, 10) = 100.
  // With x = 120, 100 - min(120, 100) = 0, so x_end = 120 and nothing is painted.
  const std::uint32_t x_end = x + std::min(width, frame.width - std::min(x, frame.width));
  const std::uint32_t y_end = y + std::min(height, frame.height - std::min(y, frame.height));
  for (std::uint32_t row = y; row < y_end; ++row) {
    std::uint8_t* px = frame.pixels.data() + (std::size_t{row} * frame.width + x) * 4;
    for (std::uint32_t col = x; col < x_end; ++col, px += 4) {
      px[0] = red;
      px[1] = green;
      px[2] = blue;
      px[3] = 255;
    }
  }
}

}  // namespace qx::platform::fake
