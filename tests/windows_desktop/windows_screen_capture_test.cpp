#include <windows.h>
// after windows.h
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/windows/windows_screen_capture.h"
#include "support/eventually.h"

namespace qx::platform {
namespace {

// Solid rectangles in fractions of the screen, painted in this order over a black background.
struct Patch {
  double left, top, right, bottom;
  std::array<std::uint8_t, 3> rgb;
};
constexpr Patch kPatches[] = {
    {0.00, 0.00, 0.50, 1.00, {255, 0, 0}},      // left half red
    {0.50, 0.00, 1.00, 1.00, {0, 0, 255}},      // right half blue
    {0.10, 0.10, 0.30, 0.40, {0, 255, 0}},      // green, top left
    {0.70, 0.60, 0.95, 0.95, {255, 255, 255}},  // white, bottom right
    {0.40, 0.45, 0.60, 0.55, {30, 60, 90}},     // across the middle
};

RECT patch_rect(const Patch& patch, int width, int height) {
  return RECT{static_cast<LONG>(patch.left * width), static_cast<LONG>(patch.top * height),
              static_cast<LONG>(patch.right * width), static_cast<LONG>(patch.bottom * height)};
}

LRESULT CALLBACK paint_patches(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_PAINT) return ::DefWindowProcW(window, message, wparam, lparam);
  PAINTSTRUCT paint;
  HDC dc = ::BeginPaint(window, &paint);
  RECT client;
  ::GetClientRect(window, &client);
  for (const Patch& patch : kPatches) {
    HBRUSH brush = ::CreateSolidBrush(RGB(patch.rgb[0], patch.rgb[1], patch.rgb[2]));
    const RECT rect = patch_rect(patch, client.right, client.bottom);
    ::FillRect(dc, &rect, brush);
    ::DeleteObject(brush);
  }
  ::EndPaint(window, &paint);
  return 0;
}

// A top-most window over the whole screen, painted with kPatches.
class PatchWindow {
 public:
  PatchWindow(int width, int height) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = paint_patches;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QxCapturePatches";
    wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
    ::RegisterClassW(&wc);
    window_ = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"patches",
                                WS_POPUP | WS_VISIBLE, 0, 0, width, height, nullptr, nullptr,
                                wc.hInstance, nullptr);
    if (window_ != nullptr) ::UpdateWindow(window_);
  }
  PatchWindow(const PatchWindow&) = delete;
  PatchWindow& operator=(const PatchWindow&) = delete;
  ~PatchWindow() {
    if (window_ != nullptr) ::DestroyWindow(window_);
  }
  bool created() const { return window_ != nullptr; }

  void pump() {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }

 private:
  HWND window_ = nullptr;
};

std::array<std::uint8_t, 4> pixel_at(const RgbaFrame& frame, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (std::size_t{y} * frame.width + x) * 4;
  return {frame.pixels[at], frame.pixels[at + 1], frame.pixels[at + 2], frame.pixels[at + 3]};
}

// Whether each patch's colour shows in the scaled frame inside the patch; `report` says where
// it did not.
bool shows_patches(const RgbaFrame& frame, std::string* report) {
  struct Probe {
    double x, y;
    std::array<std::uint8_t, 3> rgb;
  };
  // Visible centres: the halves' probes keep clear of the patches painted over them.
  const Probe probes[] = {{0.05, 0.80, kPatches[0].rgb},
                          {0.55, 0.20, kPatches[1].rgb},
                          {0.20, 0.25, kPatches[2].rgb},
                          {0.825, 0.775, kPatches[3].rgb},
                          {0.50, 0.50, kPatches[4].rgb}};
  bool all = true;
  for (const Probe& probe : probes) {
    const auto x = static_cast<std::uint32_t>(probe.x * frame.width);
    const auto y = static_cast<std::uint32_t>(probe.y * frame.height);
    const auto seen = pixel_at(frame, x, y);
    const std::array<std::uint8_t, 4> expected = {probe.rgb[0], probe.rgb[1], probe.rgb[2], 255};
    if (seen != expected) {
      all = false;
      if (report)
        *report += "at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                   std::to_string(seen[0]) + " " + std::to_string(seen[1]) + " " +
                   std::to_string(seen[2]) + " " + std::to_string(seen[3]) + "\n";
    }
  }
  return all;
}

TEST(WindowsScreenCapture, AWindowOfKnownColoursShowsAtItsPlaceInTheScaledFrame) {
  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  ASSERT_GT(width, 0);
  ASSERT_GT(height, 0);
  PatchWindow window(width, height);
  ASSERT_TRUE(window.created());

  WindowsScreenCapture capture;
  RgbaFrame frame;
  // The window reaches the display after a few messages; keep capturing until it shows.
  const bool shown = test::eventually([&] {
    window.pump();
    auto captured = capture.capture();
    if (!captured) return false;
    frame = std::move(*captured);
    return shows_patches(frame, nullptr);
  });
  const ScreenSize expected_size =
      capture_size({static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
  EXPECT_EQ((ScreenSize{frame.width, frame.height}), expected_size);
  ASSERT_EQ(frame.pixels.size(), std::size_t{frame.width} * frame.height * 4);
  std::string report;
  EXPECT_TRUE(shown && shows_patches(frame, &report)) << report;

  // A second capture by the same object (which keeps its buffer) sees the same.
  const auto again = capture.capture();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, frame);
}

}  // namespace
}  // namespace qx::platform
