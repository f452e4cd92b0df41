#include "platform/windows/page_window.h"

#include <fmt/format.h>
#include <shellscalingapi.h>

#include <system_error>

#include "core/windows_support.h"
#include "platform/windows/windows_tray.h"

namespace qx::platform {
namespace {

// A window with a shadow and one clipped to its card: the system's drop shadow follows the
// window's rectangle, not its clip, and would draw a box around the card.
constexpr const wchar_t* kShadowClass = L"QuorvexPage";
constexpr const wchar_t* kPlainClass = L"QuorvexPageCard";

bool register_class(const wchar_t* name, UINT style, WNDPROC procedure) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = style;
  wc.lpfnWndProc = procedure;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = name;
  // For the task bar and Alt+Tab; none in a program without it (a test), as the window
  // description allows.
  const ClassIcons icons = program_class_icons();
  wc.hIcon = static_cast<HICON>(icons.icon);
  wc.hIconSm = static_cast<HICON>(icons.small_icon);
  return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

std::optional<MONITORINFO> monitor_of(HWND window, DWORD fallback) {
  HMONITOR monitor = ::MonitorFromWindow(window, fallback);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  if (!monitor || !::GetMonitorInfoW(monitor, &info)) return std::nullopt;
  return info;
}

int width_of(const RECT& r) {
  return r.right - r.left;
}
int height_of(const RECT& r) {
  return r.bottom - r.top;
}

}  // namespace

int physical_pixels(int logical, unsigned dpi) {
  return ::MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

PageWindow::PageWindow(const WindowSpec& spec, PageWindowEvents events)
    : spec_(spec), events_(std::move(events)) {}

ShellResult<std::unique_ptr<PageWindow>> PageWindow::create(const WindowSpec& spec,
                                                            PageWindowEvents events,
                                                            MonitorDpi monitor_dpi) {
  const bool shadow = spec.shadow && !spec.card;
  const wchar_t* name = shadow ? kShadowClass : kPlainClass;
  if (!register_class(name, shadow ? CS_DROPSHADOW : 0, &PageWindow::procedure)) {
    return std::unexpected(fmt::format("the window class could not be registered: {}",
                                       std::system_category().message(::GetLastError())));
  }
  // No caption and no sizing border: the page draws its title bar, and the size is fixed. The
  // system menu (never shown) lets the task bar minimise and close the window.
  DWORD style = WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU;
  if (spec.minimizable) style |= WS_MINIMIZEBOX;
  if (spec.maximizable) style |= WS_MAXIMIZEBOX;
  if (spec.resizable) style |= WS_THICKFRAME;
  DWORD ex_style = 0;
  if (spec.always_on_top) ex_style |= WS_EX_TOPMOST;
  // A tool window is neither in the task bar nor in Alt+Tab.
  if (spec.skip_taskbar) ex_style |= WS_EX_TOOLWINDOW;

  std::unique_ptr<PageWindow> page(new PageWindow(spec, std::move(events)));
  page->monitor_dpi_ = monitor_dpi ? std::move(monitor_dpi) : [](const RECT& rect) -> unsigned {
    UINT x = 0;
    UINT y = 0;
    HMONITOR monitor = ::MonitorFromRect(&rect, MONITOR_DEFAULTTONEAREST);
    if (!monitor || FAILED(::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y))) return 0;
    return x;
  };
  // Made on the primary monitor, then sized for the DPI it has there.
  const HWND window =
      ::CreateWindowExW(ex_style, name, core::win::wide(spec.title).c_str(), style, 0, 0, 1, 1,
                        nullptr, nullptr, ::GetModuleHandleW(nullptr), page.get());
  if (!window) {
    return std::unexpected(fmt::format("the window {} could not be made: {}", spec.label,
                                       std::system_category().message(::GetLastError())));
  }
  const UINT dpi = ::GetDpiForWindow(window);
  page->dpi_ = dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
  const SIZE size = page->size_at(page->dpi_);
  RECT area{0, 0, size.cx, size.cy};
  if (const auto monitor = monitor_of(window, MONITOR_DEFAULTTOPRIMARY)) area = monitor->rcWork;
  ::SetWindowPos(window, nullptr, area.left + (width_of(area) - size.cx) / 2,
                 area.top + (height_of(area) - size.cy) / 2, size.cx, size.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  page->clip_to_card();
  return page;
}

PageWindow::~PageWindow() {
  if (window_) {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
  }
}

LRESULT CALLBACK PageWindow::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* page =
        static_cast<PageWindow*>(reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams);
    page->window_ = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(page));
  }
  auto* page = reinterpret_cast<PageWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (page) {
    if (const auto handled = page->handle_message(message, wparam, lparam)) return *handled;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

std::optional<LRESULT> PageWindow::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      if (events_.close_requested) events_.close_requested();
      return 0;
    case WM_SIZE:
      if (wparam != SIZE_MINIMIZED && events_.resized) events_.resized(client());
      return 0;
    case WM_MOVE:
      if (events_.moved) events_.moved();
      return 0;
    case WM_SETFOCUS:
      if (events_.focused) events_.focused();
      return 0;
    case WM_DPICHANGED: {
      // On another monitor: the same logical size at its DPI, where the system suggests.
      dpi_ = HIWORD(wparam);
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      if (full_screen()) {
        // Still over the whole monitor it is moving to.
        MONITORINFO info{};
        info.cbSize = sizeof(info);
        if (::GetMonitorInfoW(::MonitorFromRect(suggested, MONITOR_DEFAULTTONEAREST), &info)) {
          const RECT& whole = info.rcMonitor;
          ::SetWindowPos(window_, nullptr, whole.left, whole.top, width_of(whole), height_of(whole),
                         SWP_NOZORDER | SWP_NOACTIVATE);
        }
        return 0;
      }
      const SIZE size = size_at(dpi_);
      const WindowSize now = outer_size();
      if (now.width == size.cx && now.height == size.cy) {
        // Already laid out for this DPI by the program's own move: it stays where the program
        // put it, rather than where the system would keep the corner of its old size.
        clip_to_card();
        return 0;
      }
      ::SetWindowPos(window_, nullptr, suggested->left, suggested->top, size.cx, size.cy,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      clip_to_card();
      return 0;
    }
    default:
      return std::nullopt;
  }
}

SIZE PageWindow::size_at(unsigned dpi) const {
  return {physical_pixels(spec_.width, dpi), physical_pixels(spec_.height, dpi)};
}

WindowSize PageWindow::size_for(unsigned dpi) const {
  if (dpi == dpi_) return outer_size();
  const SIZE size = size_at(dpi);
  return {size.cx, size.cy};
}

unsigned PageWindow::dpi_at(const RECT& rect) const {
  const unsigned dpi = monitor_dpi_(rect);
  return dpi ? dpi : dpi_;
}

unsigned PageWindow::dpi_placed_at(WindowPosition position) const {
  // A DPI holds when the monitor that holds most of the window, at its size for that DPI, has
  // it. The size the window has now tells nothing: laid out for a monitor of higher DPI, it
  // reaches from the corner of a work area next to that monitor far onto it.
  const auto lands_on = [&](unsigned dpi) {
    const WindowSize size = size_for(dpi);
    return dpi_at(RECT{position.x, position.y, position.x + size.width, position.y + size.height});
  };
  const unsigned corner = dpi_at(RECT{position.x, position.y, position.x + 1, position.y + 1});
  const unsigned landed = lands_on(corner);
  if (landed == corner || lands_on(landed) == landed) return landed;
  // Neither holds (three monitors, say): the one its corner is on.
  return corner;
}

void PageWindow::clip_to_card() {
  if (!spec_.card) return;
  const RECT area = client();
  const int inset = physical_pixels(spec_.card->inset, dpi_);
  const int corner = 2 * physical_pixels(spec_.card->radius, dpi_);
  // The right and bottom edges of a rounded region are exclusive.
  HRGN card = ::CreateRoundRectRgn(inset, inset, area.right - inset + 1, area.bottom - inset + 1,
                                   corner, corner);
  // The system owns a region it took.
  if (card && !::SetWindowRgn(window_, card, TRUE)) ::DeleteObject(card);
}

RECT PageWindow::client() const {
  RECT area{};
  ::GetClientRect(window_, &area);
  return area;
}

bool PageWindow::minimized() const {
  return ::IsIconic(window_) != FALSE;
}

bool PageWindow::visible() const {
  return ::IsWindowVisible(window_) != FALSE;
}

std::optional<WorkArea> PageWindow::monitor_work_area() const {
  const auto monitor = monitor_of(window_, MONITOR_DEFAULTTONULL);
  if (!monitor) return std::nullopt;
  const RECT& r = monitor->rcWork;
  return WorkArea{r.left, r.top, width_of(r), height_of(r)};
}

WindowSize PageWindow::outer_size() const {
  RECT r{};
  ::GetWindowRect(window_, &r);
  return {width_of(r), height_of(r)};
}

WindowSize PageWindow::outer_size_on(const WorkArea& area) const {
  return size_for(dpi_at(RECT{area.x, area.y, area.x + area.width, area.y + area.height}));
}

void PageWindow::move(WindowPosition position) {
  const unsigned dpi = full_screen() ? dpi_ : dpi_placed_at(position);
  if (dpi == dpi_) {
    ::SetWindowPos(window_, nullptr, position.x, position.y, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    return;
  }
  // The system tells the new DPI only once the window is there, and then keeps the corner of
  // the old size where it suggests the new one.
  dpi_ = dpi;
  const SIZE size = size_at(dpi_);
  ::SetWindowPos(window_, nullptr, position.x, position.y, size.cx, size.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  clip_to_card();
}

void PageWindow::show() {
  ::ShowWindow(window_, SW_SHOWNA);
}

void PageWindow::show_first() {
  ::ShowWindow(window_, SW_SHOWNORMAL);
}

void PageWindow::hide() {
  ::ShowWindow(window_, SW_HIDE);
}

void PageWindow::minimize() {
  ::ShowWindow(window_, SW_MINIMIZE);
}

void PageWindow::unminimize() {
  if (minimized()) ::ShowWindow(window_, SW_RESTORE);
}

void PageWindow::focus() {
  // Granted when this program is in front or was allowed to come forward (a second start
  // allows it, the tray's click makes the program the foreground one); otherwise the task
  // bar flashes the window instead.
  ::SetForegroundWindow(window_);
  ::SetFocus(window_);
}

void PageWindow::toggle_maximize() {
  // A window of fixed size keeps it, as the Linux shell's window manager keeps it there.
  if (!spec_.maximizable) return;
  ::ShowWindow(window_, ::IsZoomed(window_) ? SW_RESTORE : SW_MAXIMIZE);
}

bool PageWindow::start_drag() {
  const int primary = ::GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
  if (!(::GetAsyncKeyState(primary) & 0x8000)) return false;
  POINT at{};
  ::GetCursorPos(&at);
  // The page's view holds the mouse while its button is down. Posted: the system's move loop
  // must not run inside the handler of the page's request.
  ::ReleaseCapture();
  ::PostMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(at.x, at.y));
  return true;
}

void PageWindow::set_full_screen(bool on) {
  if (on == full_screen()) return;
  if (on) {
    RECT place{};
    ::GetWindowRect(window_, &place);
    const auto monitor = monitor_of(window_, MONITOR_DEFAULTTONEAREST);
    if (!monitor) return;
    before_full_screen_ = place;
    const RECT& whole = monitor->rcMonitor;
    // A window over its whole monitor is the system's sign of full screen: the task bar makes
    // way. The clip would cut its corners.
    ::SetWindowRgn(window_, nullptr, TRUE);
    ::SetWindowPos(window_, HWND_TOP, whole.left, whole.top, width_of(whole), height_of(whole),
                   SWP_NOACTIVATE);
    return;
  }
  const RECT place = *before_full_screen_;
  before_full_screen_.reset();
  ::SetWindowPos(window_, nullptr, place.left, place.top, width_of(place), height_of(place),
                 SWP_NOZORDER | SWP_NOACTIVATE);
  clip_to_card();
}

}  // namespace qx::platform
