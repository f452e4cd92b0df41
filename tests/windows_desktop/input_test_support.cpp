#include "windows_desktop/input_test_support.h"

#include <future>
#include <type_traits>
#include <variant>

#include "engine/controlled/injector.h"
#include "platform/windows/windows_input_sink.h"
#include "support/eventually.h"
#include "support/receive_captured.h"

namespace qx::test::input {
namespace {

using namespace std::chrono_literals;

// The recorder that owns the calling hook thread (hook procedures get no context).
struct RecorderState {
  std::mutex mu;
  std::vector<RawHookEvent> events;
};
thread_local RecorderState* t_recorder = nullptr;
RecorderState g_recorder_state;

LRESULT CALLBACK raw_keyboard(int code, WPARAM wparam, LPARAM lparam) {
  if (code >= 0 && t_recorder) {
    const auto* r = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
    std::lock_guard lock(t_recorder->mu);
    t_recorder->events.push_back({.keyboard = true,
                                  .message = static_cast<std::uint32_t>(wparam),
                                  .vk = r->vkCode,
                                  .flags = r->flags});
  }
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

LRESULT CALLBACK raw_mouse(int code, WPARAM wparam, LPARAM lparam) {
  if (code >= 0 && t_recorder) {
    const auto* r = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
    std::lock_guard lock(t_recorder->mu);
    t_recorder->events.push_back({.message = static_cast<std::uint32_t>(wparam),
                                  .flags = r->flags,
                                  .point = r->pt,
                                  .data = static_cast<std::int16_t>(r->mouseData >> 16)});
  }
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

std::vector<platform::CapturedEvent> receive(platform::CaptureReceiver& events, std::size_t count) {
  return test::receive_captured(events, count, kInputWait);
}

std::vector<platform::CapturedEvent> until_marker(platform::CaptureReceiver& events) {
  std::vector<platform::CapturedEvent> out;
  if (!send_inputs({key(VK_F24, true), key(VK_F24, false)})) return out;
  const auto deadline = std::chrono::steady_clock::now() + kInputWait;
  while (auto event = events.recv_for(deadline - std::chrono::steady_clock::now())) {
    const auto* k = std::get_if<net::Key>(&event->message);
    if (k && k->code == VK_F24) {
      if (!k->pressed) break;
      continue;
    }
    out.push_back(std::move(*event));
  }
  return out;
}

void PrintTo(const RawHookEvent& e, std::ostream* out) {
  *out << (e.keyboard ? "key" : "mouse") << " msg 0x" << std::hex << e.message;
  if (e.keyboard) {
    *out << " vk 0x" << e.vk;
  } else {
    *out << std::dec << " at " << e.point.x << "," << e.point.y << " data " << e.data;
  }
  *out << std::hex << " flags 0x" << e.flags << std::dec;
}

RawHookRecorder::RawHookRecorder() {
  std::promise<bool> ready;
  auto installed = ready.get_future();
  thread_ = std::thread([this, &ready] {
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    t_recorder = &g_recorder_state;
    {
      std::lock_guard lock(g_recorder_state.mu);
      g_recorder_state.events.clear();
    }
    thread_id_ = ::GetCurrentThreadId();
    const HINSTANCE module = ::GetModuleHandleW(nullptr);
    HHOOK keyboard = ::SetWindowsHookExW(WH_KEYBOARD_LL, raw_keyboard, module, 0);
    HHOOK mouse = ::SetWindowsHookExW(WH_MOUSE_LL, raw_mouse, module, 0);
    ready.set_value(keyboard != nullptr && mouse != nullptr);
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    }
    if (mouse) ::UnhookWindowsHookEx(mouse);
    if (keyboard) ::UnhookWindowsHookEx(keyboard);
    t_recorder = nullptr;
  });
  installed_ = installed.get();
}

RawHookRecorder::~RawHookRecorder() {
  ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  thread_.join();
}

std::vector<RawHookEvent> RawHookRecorder::until_marker() {
  if (!send_inputs({key(VK_F24, true), key(VK_F24, false)})) return {};
  const auto marked = [](const std::vector<RawHookEvent>& events) {
    return !events.empty() && events.back().keyboard && events.back().vk == VK_F24 &&
           events.back().message == WM_KEYUP;
  };
  eventually(
      [&] {
        std::lock_guard lock(g_recorder_state.mu);
        return marked(g_recorder_state.events);
      },
      kInputWait);
  std::vector<RawHookEvent> out;
  std::lock_guard lock(g_recorder_state.mu);
  out.swap(g_recorder_state.events);
  if (marked(out)) out.resize(out.size() - 2);
  return out;
}

RecordingWindow::RecordingWindow(int x, int y, int width, int height) {
  std::promise<HWND> made;
  auto window = made.get_future();
  thread_ = std::thread([&, this] {
    const HINSTANCE module = ::GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = module;
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = L"QxRecordingWindow";
    ::RegisterClassW(&wc);  // fails harmlessly when a window of an earlier test registered it
    HWND hwnd =
        ::CreateWindowExW(WS_EX_TOPMOST, L"QxRecordingWindow", L"recording", WS_POPUP | WS_VISIBLE,
                          x, y, width, height, nullptr, nullptr, module, this);
    made.set_value(hwnd);
    if (!hwnd) return;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  });
  hwnd_ = window.get();
}

RecordingWindow::~RecordingWindow() {
  if (hwnd_) ::PostMessageW(hwnd_, WM_CLOSE, 0, 0);
  thread_.join();
}

LRESULT CALLBACK RecordingWindow::window_proc(HWND hwnd, UINT message, WPARAM wparam,
                                              LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<RecordingWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self && ((message >= WM_KEYFIRST && message <= WM_KEYLAST) ||
               (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST))) {
    std::lock_guard lock(self->mu_);
    self->received_.push_back({message, wparam, lparam});
  }
  if (message == WM_CLOSE) {
    ::DestroyWindow(hwnd);
    return 0;
  }
  if (message == WM_DESTROY) {
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

bool RecordingWindow::focus() {
  ::SetForegroundWindow(hwnd_);
  return eventually([&] { return ::GetForegroundWindow() == hwnd_; }, kInputWait);
}

std::vector<RecordingWindow::Received> RecordingWindow::received() {
  settle();
  std::lock_guard lock(mu_);
  return received_;
}

void RecordingWindow::clear() {
  settle();
  std::lock_guard lock(mu_);
  received_.clear();
}

void RecordingWindow::settle() {
  // A sent message is handled after what the window's queue already holds, input included.
  DWORD_PTR ignored = 0;
  ::SendMessageTimeoutW(hwnd_, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &ignored);
}

bool send_inputs(std::initializer_list<platform::SyntheticInput> inputs) {
  // Unmarked, as the input of the user (or of any other program) comes.
  const std::vector<platform::SyntheticInput> batch(inputs);
  return platform::send_input_records(batch, 0) == batch.size();
}

platform::SyntheticInput move_to(int x, int y) {
  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  return platform::MouseInput{.dx = engine::normalized_coordinate(x, width),
                              .dy = engine::normalized_coordinate(y, height),
                              .flags = platform::kMouseMove | platform::kMouseAbsolute};
}

platform::SyntheticInput key(std::uint16_t vk, bool pressed) {
  return platform::KeyboardInput{.vk = vk, .flags = pressed ? 0u : platform::kKeyUp};
}

// Asked on a thread of its own each time: Wine lets a thread reuse a key's "up" for a short
// while without asking again, which would hide a key that went down since.
bool down(int vk) {
  bool result = false;
  std::thread([&] { result = (::GetAsyncKeyState(vk) & 0x8000) != 0; }).join();
  return result;
}

std::vector<int> keys_down() {
  std::vector<int> out;
  std::thread([&] {
    for (int vk = 1; vk < 255; ++vk) {
      if (::GetAsyncKeyState(vk) & 0x8000) out.push_back(vk);
    }
  }).join();
  return out;
}

}  // namespace qx::test::input
