#include "platform/windows/windows_input_capture.h"

#include <windows.h>
// after windows.h
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/key_codes.h"
#include "core/windows_support.h"
#include "platform/hook_translation.h"

namespace qx::platform {
namespace {

// The hub of the capture that owns the calling thread. Windows calls a low-level hook
// procedure without any context of the caller's choosing, but always on the thread that
// installed the hook, from inside that thread's GetMessageW. A thread-local pointer, set by
// the hooks thread before it installs the hooks and cleared after it removed them, is
// therefore all the procedures need: it is guarded by being visible to that thread alone,
// and two captures in one process (two engines in a test) never reach each other's hub.
thread_local HookHub* t_hub = nullptr;

LRESULT CALLBACK keyboard_hook(int code, WPARAM wparam, LPARAM lparam) {
  if (HookHub* hub = t_hub) {
    // The event record is only defined for the codes that are not negative.
    core::KeyCode vk = 0;
    std::uintptr_t extra_info = 0;
    if (code >= 0) {
      const auto* record = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
      vk = record->vkCode;
      extra_info = record->dwExtraInfo;
    }
    if (hub->keyboard_hook(code, static_cast<std::uint32_t>(wparam), vk, extra_info)) return 1;
  }
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

LRESULT CALLBACK mouse_hook(int code, WPARAM wparam, LPARAM lparam) {
  if (HookHub* hub = t_hub) {
    ScreenPoint point;
    std::uint32_t data = 0;
    std::uintptr_t extra_info = 0;
    if (code >= 0) {
      const auto* record = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
      point = {record->pt.x, record->pt.y};
      data = record->mouseData;
      extra_info = record->dwExtraInfo;
    }
    if (hub->mouse_hook(code, static_cast<std::uint32_t>(wparam), point, data, extra_info)) {
      return 1;
    }
  }
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

constexpr net::ButtonCode kButtons[] = {net::ButtonCode::Left, net::ButtonCode::Right,
                                        net::ButtonCode::Middle, net::ButtonCode::Back,
                                        net::ButtonCode::Forward};

bool is_button_key(int vk) {
  return std::ranges::any_of(kButtons, [&](net::ButtonCode b) {
    return button_virtual_key(b) == static_cast<core::KeyCode>(vk);
  });
}

// The keys and buttons down now, which went to the local desktop.
struct HeldNow {
  std::vector<core::KeyCode> keys;
  std::vector<net::ButtonCode> buttons;
};

// The key state shows a modifier under its generic code as well as its side-specific one,
// and the hook reports a keyboard's modifiers under their side-specific codes: a generic code
// taken as held would never be let go.
bool is_generic_modifier(int vk) {
  return vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU;
}

HeldNow held_now() {
  HeldNow held;
  for (int vk = 1; vk < 255; ++vk) {
    if (is_button_key(vk) || is_generic_modifier(vk)) continue;
    if (::GetAsyncKeyState(vk) & 0x8000) held.keys.push_back(static_cast<core::KeyCode>(vk));
  }
  for (net::ButtonCode button : kButtons) {
    const int vk = static_cast<int>(button_virtual_key(button));
    if (::GetAsyncKeyState(vk) & 0x8000) held.buttons.push_back(button);
  }
  return held;
}

using ThreadReport = std::expected<DWORD, PlatformError>;

}  // namespace

class WindowsInputCapture::Impl {
 public:
  Impl() {
    // Inside a low-level hook the key state is still the one from before the event.
    hub_.set_system_key_state(
        [](core::KeyCode vk) { return (::GetAsyncKeyState(static_cast<int>(vk)) & 0x8000) != 0; });
  }
  ~Impl() { stop(); }

  std::expected<void, PlatformError> start(CaptureSender events);
  void stop();
  void set_swallow(bool on) { hub_.set_swallow(on); }
  bool swallowing() const { return hub_.swallowing(); }
  std::expected<void, std::string> warp(ScreenPoint to);

 private:
  void run(std::promise<ThreadReport> report);
  void join_ended_thread();

  HookHub hub_;
  std::mutex control_mu_;  // start, stop and the thread below
  std::thread thread_;
  DWORD thread_id_ = 0;
  std::atomic<bool> pumping_{false};  // the hooks are installed and the thread reads its queue
};

std::expected<void, PlatformError> WindowsInputCapture::Impl::start(CaptureSender events) {
  std::lock_guard control(control_mu_);
  join_ended_thread();
  if (!thread_.joinable()) {
    std::promise<ThreadReport> report;
    auto reported = report.get_future();
    try {
      thread_ =
          std::thread([this, report = std::move(report)]() mutable { run(std::move(report)); });
    } catch (const std::system_error&) {
      return std::unexpected(PlatformError::capture_died());
    }
    ThreadReport got = std::unexpected(PlatformError::capture_died());
    try {
      got = reported.get();
    } catch (const std::future_error&) {
      // The thread ended without a word: the error above stands.
    }
    if (!got) {
      thread_.join();
      return std::unexpected(std::move(got.error()));
    }
    thread_id_ = *got;
  }
  // A capture knows only the keys it sees go down, or that are down as it starts: what an
  // earlier capture saw is stale, since keys may have been let go while nobody listened.
  // Whatever is down now was pressed on this desktop, and is released there.
  const HeldNow held = held_now();
  hub_.reset_held(held.keys, held.buttons);
  hub_.set_sender(std::move(events));
  return {};
}

void WindowsInputCapture::Impl::stop() {
  std::lock_guard control(control_mu_);
  if (thread_.joinable()) {
    // The queue exists from the thread's first moment, so the post fails only when the thread
    // has already ended its pump, or while the queue is full for an instant.
    while (!::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0) && pumping_.load()) {
      std::this_thread::yield();
    }
    thread_.join();
  }
  hub_.clear_sender();
}

void WindowsInputCapture::Impl::join_ended_thread() {
  // A pump that ended on its own (GetMessageW failed) leaves a thread to collect before the
  // hooks are installed anew.
  if (thread_.joinable() && !pumping_.load()) thread_.join();
}

void WindowsInputCapture::Impl::run(std::promise<ThreadReport> report) {
  MSG msg;
  // Makes the thread's message queue now, so that a stop right after the start can post to it.
  ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  t_hub = &hub_;
  // The program's own module: older systems refuse a global hook without one, newer ones
  // ignore it for the low-level kinds.
  const HINSTANCE module = ::GetModuleHandleW(nullptr);
  HHOOK keyboard = ::SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_hook, module, 0);
  if (keyboard == nullptr) {
    t_hub = nullptr;
    report.set_value(std::unexpected(PlatformError::hook_install("keyboard")));
    return;
  }
  HHOOK mouse = ::SetWindowsHookExW(WH_MOUSE_LL, mouse_hook, module, 0);
  if (mouse == nullptr) {
    ::UnhookWindowsHookEx(keyboard);
    t_hub = nullptr;
    report.set_value(std::unexpected(PlatformError::hook_install("mouse")));
    return;
  }
  pumping_.store(true);
  report.set_value(::GetCurrentThreadId());
  // The hooks are called from inside GetMessageW; the messages themselves (none but WM_QUIT
  // are expected) need neither translation nor dispatch.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
  }
  ::UnhookWindowsHookEx(mouse);
  ::UnhookWindowsHookEx(keyboard);
  t_hub = nullptr;
  pumping_.store(false);
}

std::expected<void, std::string> WindowsInputCapture::Impl::warp(ScreenPoint to) {
  if (!::SetCursorPos(to.x, to.y)) {
    return std::unexpected(
        fmt::format("the pointer could not be moved: {}", core::win::last_error().message()));
  }
  // Where the pointer landed is where the next move is measured from. The hooks may see the
  // warp as a move of their own, or not at all; either way the session learns of it once, as
  // a second report of the same point sends nothing.
  POINT landed;
  if (pumping_.load() && ::GetCursorPos(&landed)) {
    hub_.mouse_hook(0, kWmMouseMove, {landed.x, landed.y}, 0);
  }
  return {};
}

WindowsInputCapture::WindowsInputCapture() : impl_(std::make_unique<Impl>()) {}
WindowsInputCapture::~WindowsInputCapture() = default;

std::expected<void, PlatformError> WindowsInputCapture::start(CaptureSender events) {
  return impl_->start(std::move(events));
}
void WindowsInputCapture::stop() {
  impl_->stop();
}
void WindowsInputCapture::set_swallow(bool on) {
  impl_->set_swallow(on);
}
bool WindowsInputCapture::swallowing() const {
  return impl_->swallowing();
}
std::expected<void, std::string> WindowsInputCapture::warp(ScreenPoint to) {
  return impl_->warp(to);
}

std::expected<void, PlatformError> check_input_hooks() {
  WindowsInputCapture capture;
  auto [sender, receiver] = core::make_channel<CapturedEvent>();
  if (auto started = capture.start(std::move(sender)); !started) return started;
  capture.stop();
  return {};
}

}  // namespace qx::platform
