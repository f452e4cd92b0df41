// A Win32 window that witnesses what reaches a Windows desktop, for the tests that drive
// quorvex.exe from another machine. Run plain, it opens a top-most window over the whole
// screen, takes the foreground and prints one line per event to stdout:
//   ready WIDTH HEIGHT
//   move X Y             (screen coordinates)
//   down left X Y / up left X Y
//   keydown VK / keyup VK   (virtual-key code, decimal)
// With --clipboard it prints the clipboard's Unicode text as UTF-8 and ends: status 0 with
// text, 2 when the clipboard holds none, 3 when it cannot be opened (another program holds it).
// With --window HANDLE (a window's number, "0x" and hexadecimal or decimal) it prints what that
// window of another program is like and ends, status 2 when there is no such window:
//   window WIDTH HEIGHT visible|hidden topmost|normal tool|taskbar
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr wchar_t kClass[] = L"QxInputWitness";

void emit(const char* format, auto... values) {
  std::printf(format, values...);
  std::printf("\n");
  std::fflush(stdout);
}

POINT screen_point(HWND window, LPARAM lparam) {
  POINT p{static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
  ::ClientToScreen(window, &p);
  return p;
}

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_MOUSEMOVE: {
      const POINT p = screen_point(window, lparam);
      emit("move %ld %ld", p.x, p.y);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP: {
      const POINT p = screen_point(window, lparam);
      emit("%s left %ld %ld", message == WM_LBUTTONDOWN ? "down" : "up", p.x, p.y);
      return 0;
    }
    // Alt combinations arrive as system keys; they are keys all the same.
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
      emit("keydown %u", static_cast<unsigned>(wparam));
      return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP:
      emit("keyup %u", static_cast<unsigned>(wparam));
      return 0;
    case WM_CLOSE:
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      return ::DefWindowProcW(window, message, wparam, lparam);
  }
}

int witness_input() {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = on_message;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH));
  window_class.lpszClassName = kClass;
  if (!::RegisterClassW(&window_class)) return 1;

  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  HWND window = ::CreateWindowExW(WS_EX_TOPMOST, kClass, L"qx-input-witness", WS_POPUP, 0, 0, width,
                                  height, nullptr, nullptr, window_class.hInstance, nullptr);
  if (!window) return 1;
  ::ShowWindow(window, SW_SHOW);
  ::SetForegroundWindow(window);
  ::SetFocus(window);
  ::UpdateWindow(window);
  emit("ready %d %d", width, height);

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}

int print_clipboard() {
  if (!::OpenClipboard(nullptr)) return 3;
  int status = 2;
  if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* text = static_cast<const wchar_t*>(::GlobalLock(data))) {
      const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
      std::string utf8(size > 0 ? size : 1, '\0');
      ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
      ::GlobalUnlock(data);
      utf8.resize(utf8.size() - 1);  // the terminating zero
      // Raw bytes: the C runtime would convert them to the console's code page.
      DWORD written = 0;
      ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), utf8.data(), static_cast<DWORD>(utf8.size()),
                  &written, nullptr);
      status = 0;
    }
  }
  ::CloseClipboard();
  return status;
}

int print_window(const char* handle) {
  const auto window =
      reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::strtoull(handle, nullptr, 0)));
  if (!::IsWindow(window)) return 2;
  RECT r{};
  ::GetWindowRect(window, &r);
  const LONG ex_style = ::GetWindowLongW(window, GWL_EXSTYLE);
  emit("window %ld %ld %s %s %s", r.right - r.left, r.bottom - r.top,
       ::IsWindowVisible(window) ? "visible" : "hidden",
       (ex_style & WS_EX_TOPMOST) ? "topmost" : "normal",
       (ex_style & WS_EX_TOOLWINDOW) ? "tool" : "taskbar");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--clipboard") return print_clipboard();
  if (argc == 3 && std::string(argv[1]) == "--window") return print_window(argv[2]);
  if (argc != 1) {
    std::fprintf(stderr, "usage: qx_input_witness [--clipboard | --window HANDLE]\n");
    return 64;
  }
  return witness_input();
}
