// The fake runtime's exports: the runtime's entry and the vendor loader's, the control API of
// fake_webview2_runtime.h, and what they share (the record, the message window, the control
// channel of another process).
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "core/windows_support.h"
#include "fake_webview2_runtime/fake_runtime.h"
#include "fakes/fake_webview2_runtime.h"

namespace qx::testing::fake_webview2 {
namespace {

namespace fs = std::filesystem;
namespace wv = platform::webview2;

// A private message in the WM_APP range; its LPARAM carries a std::function allocated by
// post_to_ui, and window_procedure takes ownership of it and deletes it.
constexpr UINT kRunMessage = WM_APP + 0x57;
// The timer's id on the thread window; window_procedure checks it so that other timers fall
// through to DefWindowProcW.
constexpr UINT_PTR kPollTimer = 1;
// The inbox is read every 50 ms on the thread that opened the channel, from that thread's message
// loop.
constexpr UINT kPollMilliseconds = 50;

// Declared ahead because window_procedure calls it before its definition.
void poll_channel();

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == kRunMessage) {
    // The unique_ptr takes over the function that post_to_ui allocated, so it is deleted once the
    // task has run.
    const std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(l));
    (*task)();
    return 0;
  }
  if (message == WM_TIMER && w == kPollTimer) {
    poll_channel();
    return 0;
  }
  return ::DefWindowProcW(window, message, w, l);
}

// Gives the handle of the module holding this code, not of the program, so it is right under
// either DLL name. UNCHANGED_REFCOUNT means asking adds no reference.
HMODULE own_module() {
  HMODULE self = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&own_module), &self);
  return self;
}

// A message-only window of the calling thread, on which work is posted to run through that
// thread's message loop, as the runtime posts its callbacks. Its class belongs to this module,
// so that a second copy (loaded as the vendor's loader) has its own.
HWND thread_window() {
  // One window per thread, so a task posted from a thread runs on that same thread.
  thread_local HWND window = nullptr;
  if (window) return window;
  // The class is registered once per loaded copy of this module. A second thread reuses the same
  // atom.
  static const ATOM window_class = [] {
    WNDCLASSW description{};
    description.lpfnWndProc = window_procedure;
    description.hInstance = own_module();
    description.lpszClassName = L"QxFakeWebView2Runtime";
    return ::RegisterClassW(&description);
  }();
  // HWND_MESSAGE as the parent makes the window message-only: it is never shown, but it still
  // receives posted messages and timers. The atom is passed in place of a class name.
  window =
      ::CreateWindowExW(0, reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(window_class)),
                        L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, own_module(), nullptr);
  return window;
}

// One line: line breaks would split it in the channel's files.
std::string one_line(std::string_view text) {
  // Copies the text and replaces each CR and LF with a space, so "a\r\nb" becomes "a  b", one line
  // still.
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The open channel: its folder, the byte offset of inbox.txt consumed so far, and the bytes after
// the last newline, which are held back until their line is complete.
struct Channel {
  fs::path folder;
  std::uint64_t inbox_read = 0;
  std::string partial;
};
// Guards channel only. It is separate from state().mutex, and the functions here take one or the
// other.
std::mutex channel_mutex;
std::optional<Channel> channel;

// Opens events.txt anew for each line, in append mode with full sharing, so the other process can
// read it meanwhile. OPEN_ALWAYS creates the file on first use. A file that cannot be opened drops
// the line without notice.
void append_event(const fs::path& folder, std::string_view line) {
  const HANDLE file = ::CreateFileW((folder / L"events.txt").c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const std::string text = one_line(line) + "\n";
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
}

// What was appended to the inbox since the last read.
std::string read_inbox() {
  const std::lock_guard lock(channel_mutex);
  if (!channel) return {};
  // OPEN_EXISTING: until the other process writes an inbox there is nothing to read. The held-back
  // partial line is kept for a later read.
  const HANDLE file = ::CreateFileW((channel->folder / L"inbox.txt").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  LARGE_INTEGER start{};
  start.QuadPart = static_cast<LONGLONG>(channel->inbox_read);
  // The new bytes are appended to the line held back last time.
  std::string text = std::move(channel->partial);
  channel->partial.clear();
  // The read starts at the saved offset. If the seek fails, only the held-back text is examined.
  if (::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    char buffer[4096];
    DWORD got = 0;
    // Reads until the end of the file (zero bytes) and advances the offset by what was read, so no
    // byte is returned twice.
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      text.append(buffer, got);
      channel->inbox_read += got;
    }
  }
  ::CloseHandle(file);
  // A line still being written waits for the next read.
  const auto end = text.rfind('\n');
  // Example: the text "a\nb" gives end 1; the function returns "a\n" and keeps "b". A later "c\n"
  // then yields "bc\n".
  channel->partial = end == std::string::npos ? text : text.substr(end + 1);
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// The web view a command names: "#<id>", or the newest open one whose URI ends with the text.
std::optional<int> named_view(std::string_view name) {
  // "#3" gives 3 without checking that view 3 exists; the event functions answer -1 for an unknown
  // id. "#x" makes stoi throw, which gives nullopt.
  const std::lock_guard lock(state().mutex);
  if (name.starts_with('#')) {
    try {
      return std::stoi(std::string(name.substr(1)));
    } catch (...) {
      return std::nullopt;
    }
  }
  // Newest first, so of two views on the same page the later one wins. uris starts with one entry,
  // so back() is always valid. An empty name never matches.
  for (auto it = state().views.rbegin(); it != state().views.rend(); ++it) {
    const std::string& uri = (*it)->uris.back();
    if (!(*it)->closed && !name.empty() && uri.ends_with(name)) return (*it)->id;
  }
  return std::nullopt;
}

void run_command(const std::string& line) {
  std::istringstream words(line);
  std::string command, name;
  words >> command >> name;
  std::string rest;
  // Skips the spaces after the view name, and keeps any spaces inside rest.
  std::getline(words >> std::ws, rest);
  const auto view = named_view(name);
  if (!view) {
    channel_event(fmt::format("done {} - no-view", command));
    return;
  }
  std::string outcome;
  // Maps an event's result: -1 to "no-handler", a positive result to yes, and 0 to no.
  // deliver_message and full_screen never give 0, so their no is empty.
  auto flag = [](int result, const char* yes, const char* no) {
    return result < 0 ? "no-handler" : result > 0 ? yes : no;
  };
  // "string" delivers rest as a string, which is JSON-quoted; "message" delivers rest as raw JSON.
  if (command == "message" || command == "string") {
    outcome = flag(deliver_message(*view, {}, rest, command == "string"), "delivered", "");
  } else if (command == "navigate") {
    outcome = flag(navigation_request(*view, rest), "cancelled", "allowed");
  } else if (command == "new-window") {
    outcome = flag(new_window_request(*view, rest), "handled", "unhandled");
  } else if (command == "fetch") {
    // A served fetch answers with the status of the response served, for example "done fetch 2
    // 404". A fetch that is not served answers "unserved".
    const int index = fetch(*view, rest);
    if (index < 0) {
      outcome = "unserved";
    } else {
      const std::lock_guard lock(state().mutex);
      for (const auto& record : state().views) {
        if (record->id == *view) {
          outcome = std::to_string(record->served[static_cast<std::size_t>(index)].status);
        }
      }
    }
  } else if (command == "full-screen") {
    // Only "1" turns full screen on; any other text turns it off.
    outcome = flag(full_screen(*view, rest == "1"), "delivered", "");
  } else if (command == "process-failed") {
    // atoi gives 0 for text that is not a number.
    outcome = flag(process_failed(*view, std::atoi(rest.c_str())), "delivered", "");
  } else {
    outcome = "unknown-command";
  }
  channel_event(fmt::format("done {} {} {}", command, *view, outcome));
}

// Runs on each tick of the poll timer. Commands run in the order they were written, each one
// fully, before the next.
void poll_channel() {
  std::istringstream lines(read_inbox());
  for (std::string line; std::getline(lines, line);) {
    // Lets the other process write CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) run_command(line);
  }
}

// The first call asks for the size, including the terminator, and 0 means the variable is unset.
// The second call returns the length without the terminator, so resize drops it.
std::optional<std::wstring> environment_text(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

// Returns null outside the range. The pointer stays valid after the lock is released, because
// deque push_back does not move existing elements; a reset ends it.
const char* at(const std::deque<std::string>& texts, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= texts.size()) return nullptr;
  return texts[static_cast<std::size_t>(index)].c_str();
}

// Looks up a view by its id, not by its position. The callers hold state().mutex.
ViewRecord* record_at(int id) {
  for (auto& record : state().views) {
    if (record->id == id) return record.get();
  }
  return nullptr;
}

// Holds this module for as long as the process runs: the vendor's loader frees the runtime as soon
// as the entry returns, while its objects and posted work live on.
void pin_module() {
  // With the PIN flag the module stays loaded until the process exits, whatever FreeLibrary calls
  // follow.
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pin_module), &self);
}

}  // namespace

State& state() {
  // The first call constructs the state thread-safely, as a function-local static.
  static State* const state = new State;  // never destroyed: objects may outlive static teardown
  return *state;
}

void record_call(std::string text) {
  const std::lock_guard lock(state().mutex);
  state().calls.push_back(std::move(text));
}

void record_unexpected(std::string text) {
  // The channel line is written first, under channel_mutex only, so the two mutexes are not held
  // together here.
  channel_event("unexpected " + text);
  const std::lock_guard lock(state().mutex);
  state().unexpected.push_back(std::move(text));
}

// The task runs on the calling thread once its message loop dispatches the message. A thread
// without a loop never runs it.
void post_to_ui(std::function<void()> task) {
  ::PostMessageW(thread_window(), kRunMessage, 0,
                 reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
}

// A comma-separated list of words. Words are compared exactly and unknown ones are ignored, so
// "refuse, never" sets only refuse, because of the space.
Modes modes_from_environment() {
  Modes modes;
  const auto value = environment_text(L"QX_FAKE_WEBVIEW2");
  if (!value) return modes;
  std::istringstream words(core::win::narrow(*value));
  for (std::string word; std::getline(words, word, ',');) {
    if (word == "refuse") modes.refuse = true;
    if (word == "callback-error") modes.callback_error = true;
    if (word == "never") modes.never = true;
    if (word == "controller-error") modes.controller_error = true;
    if (word == "controller-never") modes.controller_never = true;
    if (word == "old-runtime") modes.old_runtime = true;
    if (word == "no-content-loading") modes.no_content_loading = true;
  }
  return modes;
}

void start_channel() {
  const auto folder = environment_text(L"QX_FAKE_WEBVIEW2_CONTROL");
  // An unset or empty variable leaves the current channel, if any, as it is.
  if (!folder || folder->empty()) return;
  {
    const std::lock_guard lock(channel_mutex);
    // Another folder (a later test of the same process) starts over there.
    if (channel && channel->folder == fs::path(*folder)) return;
    // A new folder starts with offset 0 and no partial line.
    channel = Channel{fs::path(*folder)};
  }
  ::SetTimer(thread_window(), kPollTimer, kPollMilliseconds, nullptr);
}

// Without an open channel the line is dropped.
void channel_event(std::string_view line) {
  const std::lock_guard lock(channel_mutex);
  if (channel) append_event(channel->folder, line);
}

}  // namespace qx::testing::fake_webview2

namespace fake = qx::testing::fake_webview2;
namespace wv = qx::platform::webview2;

extern "C" {

__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool check_running_instance, int runtime_type, LPCWSTR user_data_folder, IUnknown* options,
    wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // Pinned before anything else, since objects and posted tasks outlive this call.
  fake::pin_module();
  // The text passed along has no closing parenthesis; create_environment appends ",
  // userDataFolder=...)" to close it.
  return fake::create_environment(
      fmt::format("CreateWebViewEnvironmentWithOptionsInternal(checkRunningInstance={}, "
                  "runtimeType={}, options={}",
                  check_running_instance ? 1 : 0, runtime_type, options ? "set" : "null"),
      user_data_folder, handler);
}

// As the vendor's loader, when this DLL is copied beside a program as WebView2Loader.dll.
__declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    LPCWSTR browser_folder, LPCWSTR user_data_folder, IUnknown* options,
    wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  fake::pin_module();
  // The log entry is prefixed "Loader." so that a test can tell which entry was used.
  return fake::create_environment(
      fmt::format("Loader.CreateCoreWebView2EnvironmentWithOptions(browserFolder={}, options={}",
                  browser_folder ? qx::core::win::narrow(browser_folder) : "null",
                  options ? "set" : "null"),
      user_data_folder, handler);
}

__declspec(dllexport) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
  // S_FALSE tells COM that the DLL must not be unloaded.
  return S_FALSE;
}

// The call log by position from 0. The result is null past the end, and the pointer is ended by
// qx_fake_webview2_reset.
__declspec(dllexport) const char* qx_fake_webview2_call(int index) {
  const std::lock_guard lock(fake::state().mutex);
  return fake::at(fake::state().calls, index);
}

__declspec(dllexport) const char* qx_fake_webview2_unexpected(int index) {
  const std::lock_guard lock(fake::state().mutex);
  return fake::at(fake::state().unexpected, index);
}

// Views are kept, so view ids continue to count up after a reset, and earlier views stay listable.
// Pointers from qx_fake_webview2_call and qx_fake_webview2_unexpected end here.
__declspec(dllexport) void qx_fake_webview2_reset() {
  const std::lock_guard lock(fake::state().mutex);
  fake::state().calls.clear();
  fake::state().unexpected.clear();
  fake::state().streams = {};
}

// Takes a position from 0, while the other per-view exports take the id. Ids are positions plus 1,
// so index 0 is view 1.
__declspec(dllexport) int qx_fake_webview2_view(int index, QxFakeWebView2View* out) {
  const std::lock_guard lock(fake::state().mutex);
  const auto& views = fake::state().views;
  if (!out || index < 0 || static_cast<std::size_t>(index) >= views.size()) return 0;
  const auto& record = *views[static_cast<std::size_t>(index)];
  *out = {record.id,      record.parent, record.uris.back().c_str(),
          record.visible, record.bounds, record.closed};
  return 1;
}

// Null when there is no view with that id or no message at that index.
__declspec(dllexport) const char* qx_fake_webview2_posted(int view, int index) {
  const std::lock_guard lock(fake::state().mutex);
  const auto* record = fake::record_at(view);
  return record ? fake::at(record->posted, index) : nullptr;
}

__declspec(dllexport) const char* qx_fake_webview2_script(int view, int index) {
  const std::lock_guard lock(fake::state().mutex);
  const auto* record = fake::record_at(view);
  return record ? fake::at(record->scripts, index) : nullptr;
}

// The body is passed as a pointer and a size, since it may hold zero bytes.
__declspec(dllexport) int qx_fake_webview2_served(int view, int index, QxFakeWebView2Served* out) {
  const std::lock_guard lock(fake::state().mutex);
  const auto* record = fake::record_at(view);
  if (!out || !record || index < 0 || static_cast<std::size_t>(index) >= record->served.size()) {
    return 0;
  }
  const auto& served = record->served[static_cast<std::size_t>(index)];
  *out = {served.uri.c_str(),     served.status,      served.reason.c_str(),
          served.headers.c_str(), served.body.data(), static_cast<int>(served.body.size())};
  return 1;
}

// Null texts become empty. An empty source stands for the view's current URI.
__declspec(dllexport) int qx_fake_webview2_deliver_message(int view, const char* source,
                                                           const char* message, int as_string) {
  return fake::deliver_message(view, source ? source : "", message ? message : "", as_string != 0);
}

__declspec(dllexport) int qx_fake_webview2_navigation_request(int view, const char* uri) {
  return fake::navigation_request(view, uri ? uri : "");
}

__declspec(dllexport) int qx_fake_webview2_hold_navigations(int view, int hold) {
  return fake::hold_navigations(view, hold != 0);
}

__declspec(dllexport) int qx_fake_webview2_new_window_request(int view, const char* uri) {
  return fake::new_window_request(view, uri ? uri : "");
}

__declspec(dllexport) int qx_fake_webview2_request(int view, const char* uri) {
  return fake::fetch(view, uri ? uri : "");
}

__declspec(dllexport) int qx_fake_webview2_full_screen(int view, int contains) {
  return fake::full_screen(view, contains != 0);
}

__declspec(dllexport) int qx_fake_webview2_process_failed(int view, int kind) {
  return fake::process_failed(view, kind);
}

// Counts every fake COM object constructed and not yet destroyed.
__declspec(dllexport) int qx_fake_webview2_live_objects() {
  return fake::live_objects();
}

__declspec(dllexport) void qx_fake_webview2_streams(QxFakeWebView2Streams* out) {
  const std::lock_guard lock(fake::state().mutex);
  if (out) *out = {fake::state().streams.released, fake::state().streams.freed};
}

}  // extern "C"
