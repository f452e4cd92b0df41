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

  const ScreenDc screen;
  if (screen.get() == nullptr) return failed("GetDC failed");
  const MemoryDc memory(screen.get());
  if (memory.get() == nullptr) return failed("CreateCompatibleDC failed");
  const Bitmap bitmap(::CreateCompatibleBitmap(screen.get(), width, height));
  if (bitmap.get() == nullptr) return failed("CreateCompatibleBitmap failed");
  {
    const Selection selection(memory.get(), bitmap.get());
    if (!selection.selected()) return failed("SelectObject failed");
    if (!::BitBlt(memory.get(), 0, 0, width, height, screen.get(), 0, 0, SRCCOPY)) {
      return failed("BitBlt failed");
    }
  }

  // Read while no DC holds the bitmap: GetDIBits is not defined for a selected one.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // rows top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  bits_.resize(stride * static_cast<std::size_t>(height));
  if (::GetDIBits(memory.get(), bitmap.get(), 0, static_cast<UINT>(height), bits_.data(), &info,
                  DIB_RGB_COLORS) == 0) {
    return failed("GetDIBits failed");
  }
  const ScreenSize size{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  return scale_bgrx_to_rgba(bits_, size, stride, capture_size(size));
}

}  // namespace qx::platform
