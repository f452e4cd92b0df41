#include "platform/windows/windows_shell.h"

#include <windows.h>
// after windows.h
#include <fmt/format.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <utility>

#include "core/windows_support.h"
#include "platform/page_bridge.h"
#include "platform/windows/com_scope.h"
#include "platform/windows/ui_timers.h"
#include "platform/windows/wic_png.h"
#include "platform/windows/windows_tray.h"

namespace qx::platform {
namespace {

constexpr const wchar_t* kWindowClass = L"QuorvexShellWindow";
constexpr const wchar_t* kMessageBoxTitle = L"Quorvex";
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
  const ClassIcons icons = program_class_icons();
  wc.hIcon = static_cast<HICON>(icons.icon);
  wc.hIconSm = static_cast<HICON>(icons.small_icon);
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
  return fmt::format("window not found: {}", label);
}

// A message box of this thread's.
BOOL CALLBACK close_message_box(HWND window, LPARAM) {
  wchar_t name[16] = {};
  wchar_t title[16] = {};
  ::GetClassNameW(window, name, 16);
  ::GetWindowTextW(window, title, 16);
  if (std::wstring_view(name) == L"#32770" && std::wstring_view(title) == kMessageBoxTitle) {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  }
  return TRUE;
}

}  // namespace

std::string missing_window_text(const WindowsUnavailable& why,
                                const std::filesystem::path& log_file) {
  const std::string_view reason =
      why.no_runtime
          ? "Quorvex 的窗口要用 Microsoft Edge WebView2 运行时来显示，这台电脑上没有找到它。"
            "从微软的网站（https://developer.microsoft.com/microsoft-edge/webview2/）下载并"
            "安装 WebView2 运行时后重新启动 Quorvex，窗口就能打开。"
          : "Quorvex 的窗口没能打开：WebView2 运行时没有正常工作。重新启动 Quorvex，或从微软的"
            "网站（https://developer.microsoft.com/microsoft-edge/webview2/）重新安装 WebView2 "
            "运行时后再试。";
  std::string text =
      fmt::format("{}\n\nQuorvex 仍在托盘里运行，键鼠共享、剪贴板和配对不受影响。\n\n（{}）",
                  reason, why.detail);
  if (!log_file.empty()) {
    text += fmt::format("\n\n详细经过记在日志里：{}", core::win::narrow(log_file.wstring()));
  }
  return text;
}

struct WindowsShell::Impl {
  Impl(ShellConfig c, WebViewOptions o, TrayOptions t)
      : config(std::move(c)), options(std::move(o)), tray_options(std::move(t)), bridge(config) {}

  enum class Phase { NotStarted, Running, Ended };

  void run_tasks();
  std::optional<LRESULT> handle(UINT message, WPARAM wparam, LPARAM lparam);
  void quit();
  void post(std::function<void()> task);
  bool on_ui_thread() const {
    return ui_thread.load() != 0 && ::GetCurrentThreadId() == ui_thread.load();
  }
  // Runs f on the user-interface thread and waits for it; an error when the loop is not
  // running, or ends first.
  template <class T>
  ShellResult<T> on_ui(const std::function<ShellResult<T>()>& f);
  void log(std::string_view line) const {
    if (options.log) options.log(line);
  }

  // The user-interface thread's side of the pages.
  PageWindow* page_window(std::string_view label) { return host ? host->window(label) : nullptr; }
  ShellResult<void> window_action(const std::string& label, const std::string& action);
  void close_requested(const std::string& label);
  void page_message(const std::string& label, std::string request_json);
  void explain(const std::string& label);
  // Tries the tray's icon again: once now (the task bar announced itself), and after each
  // pause while tries are left.
  void add_tray_icon(int tries_left);
  // The next try after a pause, unless none is left or one is due already.
  void retry_tray_icon(int tries_left);

  const ShellConfig config;
  const WebViewOptions options;
  const TrayOptions tray_options;
  UiTimers::Id tray_retry = 0;
  ShellHooks hooks;
  std::atomic<DWORD> ui_thread{0};
  UINT taskbar_created = 0;
  std::unique_ptr<WindowsTray> tray;
  std::unique_ptr<UiTimers> timers;
  std::shared_ptr<WebViewHost> host;
  // A message box says why there is no window.
  bool explaining = false;
  // Set on the loop's thread when the loop is to end.
  bool quitting = false;

  // The window, the phase, the tasks and the exit request: what other threads reach.
  mutable std::mutex mu;
  HWND window = nullptr;
  Phase phase = Phase::NotStarted;
  std::deque<std::function<void()>> tasks;
  bool exit_requested = false;
  int exit_code = 0;

  // Last, so that it goes first: its pool's last answers still find the rest of the shell.
  PageBridge bridge;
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

void WindowsShell::Impl::post(std::function<void()> task) {
  std::lock_guard lock(mu);
  if (phase == Phase::Ended) return;
  const bool idle = tasks.empty();
  tasks.push_back(std::move(task));
  if (idle && window) ::PostMessageW(window, kRunTasksMessage, 0, 0);
}

template <class T>
ShellResult<T> WindowsShell::Impl::on_ui(const std::function<ShellResult<T>()>& f) {
  if (on_ui_thread()) return f();
  {
    std::lock_guard lock(mu);
    if (phase != Phase::Running) return std::unexpected(std::string("the shell is not running"));
  }
  // A task the loop never runs is dropped, which breaks the promise.
  auto done = std::make_shared<std::promise<ShellResult<T>>>();
  auto result = done->get_future();
  post([&f, done] { done->set_value(f()); });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the shell has ended"));
  }
}

void WindowsShell::Impl::quit() {
  // The flag, not WM_QUIT, ends the loop of run(): an open tray menu runs a loop of its own that
  // may take a quit message for itself, and one left in the queue would end the next loop of
  // this thread at once. The menu and a message box are closed so that control comes back to
  // the loop of run().
  quitting = true;
  ::EndMenu();
  ::EnumThreadWindows(::GetCurrentThreadId(), close_message_box, 0);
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
    case WM_TIMER:
      if (timers && timers->fire(wparam)) return 0;
      return std::nullopt;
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
        add_tray_icon(0);
        return 0;
      }
      return std::nullopt;
  }
}

ShellResult<void> WindowsShell::Impl::window_action(const std::string& label,
                                                    const std::string& action) {
  PageWindow* page = page_window(label);
  if (!page) return std::unexpected(no_window(label));
  if (action == "minimize") {
    page->minimize();
  } else if (action == "close") {
    close_requested(label);
  } else if (action == "startDragging") {
    if (!page->start_drag()) return std::unexpected(std::string("no drag: the mouse button is up"));
  } else if (action == "toggleMaximize") {
    page->toggle_maximize();
  } else if (action == "unminimize") {
    page->unminimize();
  } else if (action == "show") {
    page->show();
  } else if (action == "hide") {
    page->hide();
  } else if (action == "setFocus") {
    page->focus();
  } else {
    return std::unexpected("unknown window action: " + action);
  }
  return {};
}

// The page's close button, Alt+F4 or the task bar: the program may cancel it (hiding the
// window instead); otherwise the window goes.
void WindowsShell::Impl::close_requested(const std::string& label) {
  if (hooks.on_window_event && hooks.on_window_event(label, WindowEventKind::CloseRequested)) {
    return;
  }
  if (host) host->destroy(label);
}

void WindowsShell::Impl::page_message(const std::string& label, std::string request_json) {
  PageWindowOps ops;
  ops.window_action = [this](const std::string& target, const std::string& action) {
    return window_action(target, action);
  };
  ops.deliver_event = [this](const std::string& target, std::string_view event,
                             const std::string& payload) -> ShellResult<void> {
    if (!host || !host->post(target, event_message_json(event, payload))) {
      return std::unexpected(no_window(target));
    }
    return {};
  };
  // The answer goes to the page that asked, not to one that replaced it since.
  const std::optional<std::uint64_t> page = host ? host->page(label) : std::nullopt;
  bridge.handle(label, request_json, ops, [this, label, page](std::string reply) {
    auto deliver = [this, label, page, reply = std::move(reply)] {
      if (host) host->post(label, reply, page);
    };
    if (on_ui_thread()) {
      deliver();
    } else {
      post(std::move(deliver));
    }
  });
}

void WindowsShell::Impl::add_tray_icon(int tries_left) {
  if (!tray) return;
  const bool missing = !tray->added();
  if (tray->restore()) {
    timers->cancel(std::exchange(tray_retry, 0));
    if (missing) log("tray: the icon is in the notification area now");
    return;
  }
  retry_tray_icon(tries_left);
}

void WindowsShell::Impl::retry_tray_icon(int tries_left) {
  if (tries_left <= 0 || tray_retry != 0) return;
  tray_retry = timers->start(tray_options.retry, [this, tries_left] {
    tray_retry = 0;
    add_tray_icon(tries_left - 1);
  });
}

void WindowsShell::Impl::explain(const std::string& label) {
  // Once quitting, no box: the quit has closed those open, and one opened now (a request that
  // came as the last box was closing) would hold the program until the user pressed OK.
  if (quitting || !host || host->window(label)) return;
  const auto why = host->unavailable(label);
  if (!why) return;  // still being made
  if (explaining) {
    // The box already says it: it comes to the front again.
    if (HWND box = ::FindWindowW(L"#32770", kMessageBoxTitle)) ::SetForegroundWindow(box);
    return;
  }
  explaining = true;
  {
    // The box's own loop runs the tasks posted from now on; those already waiting behind this
    // one must not wait for the user to close it.
    std::lock_guard lock(mu);
    if (!tasks.empty() && window) ::PostMessageW(window, kRunTasksMessage, 0, 0);
  }
  // Without an owner: the shell's window stays enabled for the tray, whose menu still works
  // while the box is open.
  ::MessageBoxW(nullptr, core::win::wide(missing_window_text(*why, options.log_file)).c_str(),
                kMessageBoxTitle, MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
  explaining = false;
}

WindowsShell::WindowsShell(ShellConfig config, WebViewOptions options, TrayOptions tray)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(options), std::move(tray))) {}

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

bool WindowsShell::has_window(std::string_view label) {
  return impl_
      ->on_ui<bool>([&]() -> ShellResult<bool> { return impl_->page_window(label) != nullptr; })
      .value_or(false);
}

namespace {

// A question or an action on the window labelled label, on the user-interface thread.
template <class T, class F>
ShellResult<T> with_window(WindowsShell::Impl& impl, std::string_view label, F f) {
  return impl.on_ui<T>([&]() -> ShellResult<T> {
    PageWindow* page = impl.page_window(label);
    if (!page) return std::unexpected(no_window(label));
    if constexpr (std::is_void_v<T>) {
      f(*page);
      return {};
    } else {
      return f(*page);
    }
  });
}

}  // namespace

ShellResult<bool> WindowsShell::is_minimized(std::string_view label) {
  return with_window<bool>(*impl_, label, [](PageWindow& w) { return w.minimized(); });
}

ShellResult<bool> WindowsShell::is_visible(std::string_view label) {
  return with_window<bool>(*impl_, label, [](PageWindow& w) { return w.visible(); });
}

ShellResult<std::optional<WorkArea>> WindowsShell::monitor_work_area(std::string_view label) {
  return with_window<std::optional<WorkArea>>(*impl_, label,
                                              [](PageWindow& w) { return w.monitor_work_area(); });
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
  return with_window<WindowSize>(*impl_, label, [](PageWindow& w) { return w.outer_size(); });
}

ShellResult<WindowSize> WindowsShell::outer_size_on(std::string_view label, const WorkArea& area) {
  return with_window<WindowSize>(*impl_, label,
                                 [&](PageWindow& w) { return w.outer_size_on(area); });
}

ShellResult<void> WindowsShell::move_window(std::string_view label, WindowPosition position) {
  return with_window<void>(*impl_, label, [&](PageWindow& w) { w.move(position); });
}

ShellResult<void> WindowsShell::show(std::string_view label) {
  return with_window<void>(*impl_, label, [](PageWindow& w) { w.show(); });
}

ShellResult<void> WindowsShell::hide(std::string_view label) {
  return with_window<void>(*impl_, label, [](PageWindow& w) { w.hide(); });
}

ShellResult<void> WindowsShell::unminimize(std::string_view label) {
  return with_window<void>(*impl_, label, [](PageWindow& w) { w.unminimize(); });
}

ShellResult<void> WindowsShell::set_focus(std::string_view label) {
  return with_window<void>(*impl_, label, [](PageWindow& w) { w.focus(); });
}

std::optional<RgbaImage> WindowsShell::decode_png(std::span<const std::uint8_t> png) {
  return decode_png_wic(png);
}

ShellResult<void> WindowsShell::create_tray(TraySpec spec) {
  Impl& impl = *impl_;
  return impl.on_ui<void>([&]() -> ShellResult<void> {
    HWND window = nullptr;
    {
      std::lock_guard lock(impl.mu);
      window = impl.window;
    }
    if (!window) return std::unexpected(std::string("the shell is not running"));
    auto made = WindowsTray::create(window, kTrayCallbackMessage, kTrayCommandBase, std::move(spec),
                                    impl.tray_options.notify);
    if (!made) return std::unexpected(made.error());
    impl.tray = std::move(*made);
    if (!impl.tray->added()) {
      // The program goes on without it: the engine works, and the icon comes with the task bar.
      impl.log(
          fmt::format("tray: the icon could not be added to the notification area ({}); "
                      "it is added once the task bar is there",
                      impl.tray->refusal()));
      impl.retry_tray_icon(impl.tray_options.retries);
    }
    return {};
  });
}

void WindowsShell::emit(std::string_view event, std::string payload_json) {
  impl_->post([impl = impl_.get(), message = event_message_json(event, payload_json)] {
    if (!impl->host) return;
    for (const WindowSpec& spec : impl->config.windows) {
      // Listening is part of the event service: a page without it hears nothing.
      if (impl->bridge.may_listen(spec.label)) impl->host->post(spec.label, message);
    }
  });
}

void WindowsShell::post(std::function<void()> task) {
  impl_->post(std::move(task));
}

void WindowsShell::call_on_ui(const std::function<void()>& f) {
  (void)impl_->on_ui<bool>([&]() -> ShellResult<bool> {
    f();
    return true;
  });
}

void WindowsShell::explain_missing_window(std::string_view label) {
  // Later, from the loop: the caller (the tray's menu) returns first.
  impl_->post([impl = impl_.get(), label = std::string(label)] { impl->explain(label); });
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
  // The web views are made and called on this thread, which must be a COM apartment's.
  const ComScope com;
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
  impl.timers = std::make_unique<UiTimers>(window);
  {
    std::lock_guard lock(impl.mu);
    impl.window = window;
    impl.phase = Impl::Phase::Running;
    // What was posted or asked before the window existed.
    if (!impl.tasks.empty()) ::PostMessageW(window, kRunTasksMessage, 0, 0);
    if (impl.exit_requested) ::PostMessageW(window, kQuitMessage, 0, 0);
  }
  impl.bridge.open(impl.hooks.on_command);

  auto end = [&impl, window] {
    // The web views first: their controllers close (the runtime's processes end with them)
    // while the loop's window, which holds their timers, is still there.
    if (impl.host) impl.host->close();
    impl.host.reset();
    impl.timers.reset();
    impl.tray.reset();
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(impl.mu);
      impl.window = nullptr;
      impl.phase = Impl::Phase::Ended;
      dropped.swap(impl.tasks);
    }
    // Dropping them ends the waits of threads that asked the loop for something.
    dropped.clear();
    // No page command is handed to the program from here on.
    impl.bridge.close();
    ::DestroyWindow(window);
    impl.ui_thread = 0;
  };

  if (impl.hooks.setup) {
    if (auto ready = impl.hooks.setup(); !ready) {
      end();
      return std::unexpected(ready.error());
    }
  }
  // The windows after the tray and the engine: they never wait for a runtime that is slow or
  // missing.
  if (!impl.config.windows.empty() && !impl.quitting) {
    WebViewHost::Hooks host_hooks;
    host_hooks.serve = [&impl](std::string_view path) { return impl.bridge.serve(path); };
    host_hooks.page_script = [](const std::string& label) {
      return page_api_script(label, PageTransport::WebViewMessages);
    };
    host_hooks.message = [&impl](const std::string& label, std::string request) {
      impl.page_message(label, std::move(request));
    };
    host_hooks.close_requested = [&impl](const std::string& label) { impl.close_requested(label); };
    // Later, from the loop: the host is in the middle of its own work.
    host_hooks.lost_in_sight = [&impl](const std::string& label) {
      impl.post([&impl, label] { impl.explain(label); });
    };
    host_hooks.post = [&impl](std::function<void()> task) { impl.post(std::move(task)); };
    impl.host =
        WebViewHost::create(impl.config.windows, impl.options, std::move(host_hooks), *impl.timers);
    impl.host->start();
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
