/*
 * Puts the program's icon in the notification area and routes its input. create() builds the popup
 * menu and the icon, then adds the icon through notify_, which is Shell_NotifyIconW unless the
 * caller passes another function. The owning window hands tray callbacks to on_callback() and
 * WM_COMMAND ids to on_command(). add() records whether the icon was taken and, if not, why, so
 * restore() can try again; the destructor removes the icon and frees it with the menu.
 */
#include "platform/windows/windows_tray.h"

#include <windows.h>
// after windows.h
#include <fmt/format.h>
#include <shellapi.h>

#include <vector>

#include "core/windows_support.h"
#include "platform/rgba_scale.h"

namespace qx::platform {
namespace {

// The task bar matches every add, modify and delete to one icon by this id together with the
// window.
constexpr UINT kIconId = 1;

HWND hwnd(void* window) {
  return static_cast<HWND>(window);
}

std::wstring menu_text(std::string_view text) {
  // A single "&" would underline the next letter instead of showing itself.
  std::wstring out;
  for (const wchar_t c : core::win::wide(text)) {
    out.push_back(c);
    if (c == L'&') out.push_back(L'&');
  }
  return out;
}

std::string system_text(DWORD code) {
  return std::system_category().message(static_cast<int>(code));
}

}  // namespace

// The right button always opens the menu. The left button opens it only when the spec asks: with
// menu_on_left_click false, WM_LBUTTONUP gives Click; with it true, MenuClick.
std::optional<TrayIconEvent> tray_icon_event(unsigned mouse_message, bool menu_on_left_click) {
  switch (mouse_message) {
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
      return TrayIconEvent::MenuClick;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
      return menu_on_left_click ? TrayIconEvent::MenuClick : TrayIconEvent::Click;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
    case WM_XBUTTONDOWN:
    case WM_XBUTTONUP:
      return TrayIconEvent::Click;
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDBLCLK:
    case WM_XBUTTONDBLCLK:
      return TrayIconEvent::DoubleClick;
    case WM_MOUSEMOVE:
      return TrayIconEvent::Move;
    default:
      return std::nullopt;
  }
}

// Scales the picture, copies it into a 32-bit DIB section and builds an icon from that and a blank
// mask. Null when scaling yields no pixels, a bitmap cannot be made or the icon fails.
void* icon_from_rgba(const RgbaImage& image, int width, int height) {
  const RgbaImage scaled =
      scale_rgba(image, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  if (scaled.pixels.empty()) return nullptr;

  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = width;
  header.bV5Height = -height;  // rows top to bottom, as the picture has them
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                     &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (!color) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // The source is RGBA, but the masks above put blue in the lowest byte, so red and blue swap in
  // each pixel while alpha is copied as is.
  for (std::size_t i = 0; i < scaled.pixels.size(); i += 4) {
    out[i] = scaled.pixels[i + 2];
    out[i + 1] = scaled.pixels[i + 1];
    out[i + 2] = scaled.pixels[i];
    out[i + 3] = scaled.pixels[i + 3];
  }
  // The colour bitmap's alpha decides what shows; the mask must exist but stays clear.
  const std::vector<std::uint8_t> clear(static_cast<std::size_t>((width + 15) / 16 * 2) * height);
  // Each row of a 1-bit bitmap is padded to a 16-bit word, hence the size above: width 20 gives
  // (20+15)/16*2 = 4 bytes a row, times height.
  HBITMAP mask = ::CreateBitmap(width, height, 1, 1, clear.data());
  ICONINFO info{TRUE, 0, 0, mask, color};
  // CreateIconIndirect keeps its own copies of the bitmaps, so both are deleted here whatever the
  // outcome.
  HICON icon = mask ? ::CreateIconIndirect(&info) : nullptr;
  if (mask) ::DeleteObject(mask);
  ::DeleteObject(color);
  return icon;
}

// Not loaded with LR_SHARED, so the icon is a private copy; that is why the caller destroys it.
void* program_icon(int size) {
  return ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProgramIconId), IMAGE_ICON,
                      size, size, LR_DEFAULTCOLOR);
}

ClassIcons program_class_icons() {
  const HINSTANCE module = ::GetModuleHandleW(nullptr);
  return {
      ::LoadImageW(module, MAKEINTRESOURCEW(kProgramIconId), IMAGE_ICON, 0, 0,
                   LR_DEFAULTSIZE | LR_SHARED),
      ::LoadImageW(module, MAKEINTRESOURCEW(kProgramIconId), IMAGE_ICON,
                   ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), LR_SHARED)};
}

WindowsTray::WindowsTray(void* window, unsigned callback_message, unsigned command_base,
                         TraySpec spec)
    : window_(window),
      callback_message_(callback_message),
      command_base_(command_base),
      spec_(std::move(spec)) {}

ShellResult<std::unique_ptr<WindowsTray>> WindowsTray::create(void* window,
                                                              unsigned callback_message,
                                                              unsigned command_base, TraySpec spec,
                                                              NotifyIcon notify) {
  std::unique_ptr<WindowsTray> tray(
      new WindowsTray(window, callback_message, command_base, std::move(spec)));
  // An empty notify means the system call; otherwise the given function receives every add, modify
  // and delete.
  tray->notify_ = notify ? std::move(notify) : [](unsigned message, void* data) {
    return ::Shell_NotifyIconW(message, static_cast<NOTIFYICONDATAW*>(data)) != FALSE;
  };

  HMENU menu = ::CreatePopupMenu();
  if (!menu) {
    return std::unexpected(
        fmt::format("the tray menu could not be made: {}", system_text(::GetLastError())));
  }
  // Stored before the items are appended, so when one fails and the early return destroys the
  // tray, its destructor frees the menu.
  tray->menu_ = menu;
  for (std::size_t i = 0; i < tray->spec_.menu.size(); ++i) {
    const TrayMenuItem& item = tray->spec_.menu[i];
    const UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
    // Item i gets id command_base + i, so with base 1000 the third item is 1002, which on_command
    // maps back to index 2. Grayed items still take an id, which keeps the indices aligned.
    if (!::AppendMenuW(menu, flags, command_base + i, menu_text(item.text).c_str())) {
      return std::unexpected(fmt::format("the tray menu item {} could not be made: {}", item.id,
                                         system_text(::GetLastError())));
    }
  }

  const int metric = ::GetSystemMetrics(SM_CXSMICON);
  // A metric of zero or less falls back to 16 pixels.
  const int size = metric > 0 ? metric : 16;
  // The executable's icon is drawn for each size; the picture is scaled only where it is missing.
  tray->icon_ = program_icon(size);
  if (!tray->icon_) tray->icon_ = icon_from_rgba(tray->spec_.icon, size, size);
  if (!tray->icon_) return std::unexpected(std::string("the tray icon could not be made"));
  // A refusal is no error here: the tray is returned either way, and added() tells which.
  tray->add();
  return tray;
}

// Deletes by window and kIconId whether or not the icon was ever added.
WindowsTray::~WindowsTray() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd(window_);
  data.uID = kIconId;
  notify_(NIM_DELETE, &data);
  if (icon_) ::DestroyIcon(static_cast<HICON>(icon_));
  if (menu_) ::DestroyMenu(static_cast<HMENU>(menu_));
}

bool WindowsTray::add() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = hwnd(window_);
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = callback_message_;
  data.hIcon = static_cast<HICON>(icon_);
  const std::wstring tip = core::win::wide(spec_.tooltip);
  // At most one element fewer than szTip holds is copied, so the zeroed last element keeps the tip
  // terminated; a longer tooltip is cut.
  tip.copy(data.szTip, std::size(data.szTip) - 1);
  ::SetLastError(0);
  // The task bar says it was made again on other occasions too (a change of DPI), when it
  // still has the icon: then the icon is there all the same.
  added_ = notify_(NIM_ADD, &data) || notify_(NIM_MODIFY, &data);
  // The last error was cleared before the calls, so a zero code means the refusal gave no reason
  // and the fixed text is used.
  if (!added_) {
    const DWORD code = ::GetLastError();
    refusal_ = code ? system_text(code) : std::string("the notification area refused it");
  }
  return added_;
}

bool WindowsTray::restore() {
  return add();
}

void WindowsTray::on_callback(unsigned mouse_message) {
  const auto event = tray_icon_event(mouse_message, spec_.menu_on_left_click);
  if (event && spec_.on_icon) spec_.on_icon(*event);
  // The menu opens where the system's own tray menus do: on the release of the button.
  if (mouse_message == WM_RBUTTONUP ||
      (mouse_message == WM_LBUTTONUP && spec_.menu_on_left_click)) {
    open_menu();
  }
}

// TrackPopupMenu runs without TPM_RETURNCMD, so a pick arrives later as WM_COMMAND on the window,
// which passes it to on_command().
void WindowsTray::open_menu() {
  POINT at{};
  ::GetCursorPos(&at);
  // Without being the foreground window the menu would not close when the user clicks
  // elsewhere; the message after it lets the menu's second opening work at once.
  ::SetForegroundWindow(hwnd(window_));
  ::TrackPopupMenu(static_cast<HMENU>(menu_), TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0,
                   hwnd(window_), nullptr);
  ::PostMessageW(hwnd(window_), WM_NULL, 0, 0);
}

bool WindowsTray::on_command(unsigned id) {
  // The first test keeps the unsigned subtraction from wrapping. With base 1000 and three items,
  // 999 and 1003 are rejected. A grayed item's id is still claimed, but on_menu is not called.
  if (id < command_base_ || id - command_base_ >= spec_.menu.size()) return false;
  const TrayMenuItem& item = spec_.menu[id - command_base_];
  if (item.enabled && spec_.on_menu) spec_.on_menu(item.id);
  return true;
}

}  // namespace qx::platform
