#include "platform/windows/windows_shell.h"

#include <windows.h>
// after windows.h
#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include "platform/windows/wic_png.h"
#include "platform/windows/windows_tray.h"

namespace qx::platform {
namespace {

constexpr const wchar_t* kWindowClass = L"QuorvexShellWindow";
constexpr UINT kRunTasksMessage = WM_APP + 2;
constexpr UINT kQuitMessage = WM_APP + 3;

LRESULT CALLBACK shell_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Registered once for the process; a second registration finds it there.
bool register_window_class() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = shell_window_proc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kWindowClass;
  // The program's own icon for the window (none in a program without the resource); shared
  // icons, which the system keeps for the process.
  const HINSTANCE module = ::GetModuleHandleW(nullptr);
  wc.hIcon = static_cast<HICON>(::LoadImageW(module, MAKEINTRESOURCEW(kProgramIconId), IMAGE_ICON,
                                             0, 0, LR_DEFAULTSIZE | LR_SHARED));
  wc.hIconSm = static_cast<HICON>(::LoadImageW(module, MAKEINTRESOURCEW(kProgramIconId), IMAGE_ICON,
                                               ::GetSystemMetrics(SM_CXSMICON),
                                               ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Top-level but never shown, and kept out of the task bar and Alt+Tab: the task bar's
// "TaskbarCreated" broadcast reaches top-level windows only, so a message-only window would
// never learn that the icon must be added again.
HWND make_window(void* owner) {
  if (!register_window_class()) return nullptr;
  return ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"Quorvex", WS_POPUP, 0, 0, 0, 0,
                           nullptr, nullptr, ::GetModuleHandleW(nullptr), owner);
}

std::string no_window(std::string_view label) {
  return fmt::format("window not found: {} (this build has no web view to show it)", label);
}

}  // namespace

struct WindowsShell::Impl {
  explicit Impl(ShellConfig c) : config(std::move(c)) {}

  enum class Phase { NotStarted, Running, Ended };

  void run_tasks();
  std::optional<LRESULT> handle(UINT message, WPARAM wparam, LPARAM lparam);
  void quit();

  const ShellConfig config;
  ShellHooks hooks;
  std::atomic<DWORD> ui_thread{0};
  UINT taskbar_created = 0;
  std::unique_ptr<WindowsTray> tray;
  // Set on the loop's thread when the loop is to end.
  bool quitting = false;

  // The window, the phase, the tasks and the exit request: what other threads reach.
  mutable std::mutex mu;
  HWND window = nullptr;
  Phase phase = Phase::NotStarted;
  std::deque<std::function<void()>> tasks;
  bool exit_requested = false;
  int exit_code = 0;
};

namespace {

LRESULT CALLBACK shell_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* impl = reinterpret_cast<WindowsShell::Impl*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (impl) {
    if (const auto handled = impl->handle(message, wparam, lparam)) return *handled;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

void WindowsShell::Impl::run_tasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu);
      if (tasks.empty()) return;
      task = std::move(tasks.front());
      tasks.pop_front();
    }
    task();
  }
}

void WindowsShell::Impl::quit() {
  // The flag, not WM_QUIT, ends the loop of run(): an open tray menu runs a loop of its own that
  // may take a quit message for itself, and one left in the queue would end the next loop of
  // this thread at once. The menu is closed so that control comes back to the loop of run().
  quitting = true;
  ::EndMenu();
  // A message sent from another thread is handled inside GetMessageW, which then waits on for
  // a posted one: this one lets the loop see the flag.
  std::lock_guard lock(mu);
  if (window) ::PostMessageW(window, WM_NULL, 0, 0);
}

std::optional<LRESULT> WindowsShell::Impl::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRunTasksMessage:
      run_tasks();
      return 0;
    case kQuitMessage:
      quit();
      return 0;
    case kTrayCallbackMessage:
      if (tray) tray->on_callback(LOWORD(lparam));
      return 0;
    case WM_COMMAND:
      if (HIWORD(wparam) == 0 && tray && tray->on_command(LOWORD(wparam))) return 0;
      return std::nullopt;
    case WM_CLOSE: {
      // Sent by a polite "end this program" (the task list's, an installer's): ending the loop
      // like the tray's "quit" keeps the program from running on without its window.
      {
        std::lock_guard lock(mu);
        if (!exit_requested) {
          exit_requested = true;
          exit_code = 0;
        }
      }
      quit();
      return 0;
    }
    default:
      if (message == taskbar_created && taskbar_created != 0) {
        if (tray) tray->restore();
        return 0;
      }
      return std::nullopt;
  }
}

WindowsShell::WindowsShell(ShellConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

WindowsShell::~WindowsShell() = default;

bool WindowsShell::display_available() {
  HWND probe = make_window(nullptr);
  if (!probe) return false;
  ::DestroyWindow(probe);
  return true;
}

void* WindowsShell::native_window() const {
  std::lock_guard lock(impl_->mu);
  return impl_->window;
}

bool WindowsShell::has_window(std::string_view) {
  return false;
}

ShellResult<bool> WindowsShell::is_minimized(std::string_view label) {
  return std::unexpected(no_window(label));
}

ShellResult<bool> WindowsShell::is_visible(std::string_view label) {
  return std::unexpected(no_window(label));
}

ShellResult<std::optional<WorkArea>> WindowsShell::monitor_work_area(std::string_view label) {
  return std::unexpected(no_window(label));
}

ShellResult<WorkArea> WindowsShell::primary_work_area() {
  // The primary monitor is the one that holds the point (0, 0).
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  HMONITOR monitor = ::MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  RECT area{};
  if (monitor && ::GetMonitorInfoW(monitor, &info)) {
    area = info.rcWork;
  } else if (!::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0)) {
    return std::unexpected(std::string("no primary monitor"));
  }
  return WorkArea{area.left, area.top, area.right - area.left, area.bottom - area.top};
}

ShellResult<WindowSize> WindowsShell::outer_size(std::string_view label) {
  return std::unexpected(no_window(label));
}

ShellResult<void> WindowsShell::move_window(std::string_view label, WindowPosition) {
  return std::unexpected(no_window(label));
}

ShellResult<void> WindowsShell::show(std::string_view label) {
  return std::unexpected(no_window(label));
}

ShellResult<void> WindowsShell::hide(std::string_view label) {
  return std::unexpected(no_window(label));
}

ShellResult<void> WindowsShell::unminimize(std::string_view label) {
  return std::unexpected(no_window(label));
}

ShellResult<void> WindowsShell::set_focus(std::string_view label) {
  return std::unexpected(no_window(label));
}

std::optional<RgbaImage> WindowsShell::decode_png(std::span<const std::uint8_t> png) {
  return decode_png_wic(png);
}

ShellResult<void> WindowsShell::create_tray(TraySpec spec) {
  Impl& impl = *impl_;
  auto add = [&impl](TraySpec tray) -> ShellResult<void> {
    HWND window = nullptr;
    {
      std::lock_guard lock(impl.mu);
      window = impl.window;
    }
    if (!window) return std::unexpected(std::string("the shell is not running"));
    auto made =
        WindowsTray::create(window, kTrayCallbackMessage, kTrayCommandBase, std::move(tray));
    if (!made) return std::unexpected(made.error());
    impl.tray = std::move(*made);
    return {};
  };
  if (impl.ui_thread.load() != 0 && ::GetCurrentThreadId() == impl.ui_thread.load()) {
    return add(std::move(spec));
  }

  // From another thread the tray is made by the loop; a task the loop never runs is dropped,
  // which breaks the promise.
  std::promise<ShellResult<void>> done;
  auto result = done.get_future();
  post([done = std::make_shared<decltype(done)>(std::move(done)), add,
        spec = std::move(spec)]() mutable { done->set_value(add(std::move(spec))); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the shell is not running"));
  }
}

void WindowsShell::emit(std::string_view, std::string) {}

void WindowsShell::post(std::function<void()> task) {
  std::lock_guard lock(impl_->mu);
  if (impl_->phase == Impl::Phase::Ended) return;
  const bool idle = impl_->tasks.empty();
  impl_->tasks.push_back(std::move(task));
  if (idle && impl_->window) ::PostMessageW(impl_->window, kRunTasksMessage, 0, 0);
}

void WindowsShell::exit(int code) {
  std::lock_guard lock(impl_->mu);
  if (impl_->exit_requested) return;
  impl_->exit_requested = true;
  impl_->exit_code = code;
  if (impl_->window) ::PostMessageW(impl_->window, kQuitMessage, 0, 0);
}

ShellResult<int> WindowsShell::run(ShellHooks hooks) {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mu);
    if (impl.phase != Impl::Phase::NotStarted) {
      return std::unexpected(std::string("the shell has run already"));
    }
  }
  impl.hooks = std::move(hooks);
  HWND window = make_window(&impl);
  if (!window) {
    return std::unexpected(fmt::format("the shell's window could not be made: {}",
                                       std::system_category().message(::GetLastError())));
  }
  impl.ui_thread = ::GetCurrentThreadId();
  impl.taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
  // An elevated program still hears the task bar, which runs without elevation.
  if (impl.taskbar_created) {
    ::ChangeWindowMessageFilterEx(window, impl.taskbar_created, MSGFLT_ALLOW, nullptr);
  }
  {
    std::lock_guard lock(impl.mu);
    impl.window = window;
    impl.phase = Impl::Phase::Running;
    // What was posted or asked before the window existed.
    if (!impl.tasks.empty()) ::PostMessageW(window, kRunTasksMessage, 0, 0);
    if (impl.exit_requested) ::PostMessageW(window, kQuitMessage, 0, 0);
  }

  auto end = [&impl, window] {
    impl.tray.reset();
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(impl.mu);
      impl.window = nullptr;
      impl.phase = Impl::Phase::Ended;
      dropped.swap(impl.tasks);
    }
    ::DestroyWindow(window);
    impl.ui_thread = 0;
  };

  if (impl.hooks.setup) {
    if (auto ready = impl.hooks.setup(); !ready) {
      end();
      return std::unexpected(ready.error());
    }
  }
  MSG message;
  while (!impl.quitting && ::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  end();
  std::lock_guard lock(impl.mu);
  return impl.exit_code;
}

}  // namespace qx::platform
