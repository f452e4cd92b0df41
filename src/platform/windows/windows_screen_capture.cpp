#include "platform/windows/windows_screen_capture.h"

#include <windows.h>

namespace qx::platform {
namespace {

// The screen's device context, released when dropped.
class ScreenDc {
 public:
  ScreenDc() : dc_(::GetDC(nullptr)) {}
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  ~ScreenDc() {
    if (dc_ != nullptr) ::ReleaseDC(nullptr, dc_);
  }
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

// A memory device context compatible with the screen's, deleted when dropped.
class MemoryDc {
 public:
  explicit MemoryDc(HDC screen) : dc_(::CreateCompatibleDC(screen)) {}
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;
  ~MemoryDc() {
    if (dc_ != nullptr) ::DeleteDC(dc_);
  }
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

class Bitmap {
 public:
  explicit Bitmap(HBITMAP bitmap) : bitmap_(bitmap) {}
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  ~Bitmap() {
    if (bitmap_ != nullptr) ::DeleteObject(bitmap_);
  }
  HBITMAP get() const { return bitmap_; }

 private:
  HBITMAP bitmap_;
};

// A bitmap selected into a memory DC; the DC's previous bitmap goes back in when dropped, so
// that the bitmap can be read and deleted.
class Selection {
 public:
  Selection(HDC dc, HBITMAP bitmap) : dc_(dc), previous_(::SelectObject(dc, bitmap)) {}
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  ~Selection() {
    if (selected()) ::SelectObject(dc_, previous_);
  }
  bool selected() const { return previous_ != nullptr && previous_ != HGDI_ERROR; }

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

std::unexpected<PlatformError> failed(const char* step) {
  return std::unexpected(PlatformError::screen_capture(step));
}

}  // namespace

std::expected<RgbaFrame, PlatformError> WindowsScreenCapture::capture() {
  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  if (width <= 0 || height <= 0) return failed("no screen size");
  const ScreenSize target =
      capture_size({static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
  const auto target_width = static_cast<int>(target.width);
  const auto target_height = static_cast<int>(target.height);

  const ScreenDc screen;
  if (screen.get() == nullptr) return failed("GetDC failed");
  const MemoryDc memory(screen.get());
  if (memory.get() == nullptr) return failed("CreateCompatibleDC failed");
  const Bitmap bitmap(::CreateCompatibleBitmap(screen.get(), target_width, target_height));
  if (bitmap.get() == nullptr) return failed("CreateCompatibleBitmap failed");
  {
    const Selection selection(memory.get(), bitmap.get());
    if (!selection.selected()) return failed("SelectObject failed");
    // GDI scales while it copies; whole pixels are kept rather than blended or ANDed together.
    ::SetStretchBltMode(memory.get(), COLORONCOLOR);
    if (!::StretchBlt(memory.get(), 0, 0, target_width, target_height, screen.get(), 0, 0, width,
                      height, SRCCOPY)) {
      return failed("StretchBlt failed");
    }
  }

  // Read while no DC holds the bitmap: GetDIBits is not defined for a selected one.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = target_width;
  info.bmiHeader.biHeight = -target_height;  // rows top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  const std::size_t stride = std::size_t{target.width} * 4;
  bits_.assign(stride * target.height, 0);
  if (::GetDIBits(memory.get(), bitmap.get(), 0, target.height, bits_.data(), &info,
                  DIB_RGB_COLORS) == 0) {
    return failed("GetDIBits failed");
  }
  // Same size in and out: only the byte order changes and alpha becomes opaque.
  return scale_bgrx_to_rgba(bits_, target, stride, target);
}

}  // namespace qx::platform
