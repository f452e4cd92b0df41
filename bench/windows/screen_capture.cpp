// The screen stream's GDI capture against the bare GDI calls it is made of (StretchBlt straight
// into a bitmap of the capture size, colour-on-colour, the read-back and a byte reorder), on
// the same screen in the same run: near 1 means the capture adds little to what GDI costs. Prints
// milliseconds per capture, the ratio, and the share of the stream's 180 ms round that a capture
// takes. Run on a desktop (under Wine: an X display).
#include <windows.h>
// after windows.h
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/windows/windows_screen_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The fastest of three runs of `rounds` calls, in milliseconds per call.
template <class F>
double best_ms(int rounds, F&& once) {
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
      once();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    best = std::min(best, ms / rounds);
  }
  return best;
}

// The reference: the GDI calls alone, with no handle wrappers or frame of ours.
bool stretch_capture(qx::platform::ScreenSize target, std::vector<std::uint8_t>& rgba) {
  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  const auto tw = static_cast<int>(target.width);
  const auto th = static_cast<int>(target.height);
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, tw, th);
  HGDIOBJ previous = ::SelectObject(memory, bitmap);
  ::SetStretchBltMode(memory, COLORONCOLOR);
  const bool copied =
      ::StretchBlt(memory, 0, 0, tw, th, screen, 0, 0, width, height, SRCCOPY) != FALSE;
  ::SelectObject(memory, previous);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = tw;
  info.bmiHeader.biHeight = -th;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  rgba.resize(std::size_t{target.width} * target.height * 4);
  const bool read = ::GetDIBits(memory, bitmap, 0, static_cast<UINT>(th), rgba.data(), &info,
                                DIB_RGB_COLORS) != 0;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    std::swap(rgba[i], rgba[i + 2]);
    rgba[i + 3] = 255;
  }
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  return copied && read;
}

}  // namespace

int main() {
  const qx::platform::ScreenSize screen{
      static_cast<std::uint32_t>(::GetSystemMetrics(SM_CXSCREEN)),
      static_cast<std::uint32_t>(::GetSystemMetrics(SM_CYSCREEN))};
  const qx::platform::ScreenSize target = qx::platform::capture_size(screen);
  qx::platform::WindowsScreenCapture capture;
  if (!capture.capture()) {
    fmt::print(stderr, "no screen to capture\n");
    return 1;
  }
  constexpr int kRounds = 20;
  bool failed = false;
  const double ours = best_ms(kRounds, [&] { failed |= !capture.capture(); });
  std::vector<std::uint8_t> rgba;
  const double stretch = best_ms(kRounds, [&] { failed |= !stretch_capture(target, rgba); });
  fmt::print(
      "screen {}x{} captured at {}x{}: {:.2f} ms a capture, StretchBlt reference {:.2f} ms, "
      "{:.2f}x the reference; {:.1f}% of a 180 ms round\n",
      screen.width, screen.height, target.width, target.height, ours, stretch, stretch / ours,
      ours / 180.0 * 100.0);
  return failed ? 1 : 0;
}
