#pragma once

// What the fake runtime's files share: the program's own declaration of the interfaces, with
// every placeholder slot answered (a call there is recorded as unexpected, naming the interface
// that declares the slot), the record of calls and web views, and the events the control API
// raises.

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>

namespace qx::testing::fake_webview2 {

void record_unexpected_slot(const std::type_info& declaring, int slot);

template <class Interface>
HRESULT unexpected_slot(Interface*, int slot) {
  record_unexpected_slot(typeid(Interface), slot);
  return E_NOTIMPL;
}

}  // namespace qx::testing::fake_webview2

#define QX_WEBVIEW2_UNUSED(slot)                                      \
  virtual HRESULT STDMETHODCALLTYPE unused_##slot() {                 \
    return ::qx::testing::fake_webview2::unexpected_slot(this, slot); \
  }
#include "platform/windows/webview2_abi.h"

namespace qx::testing::fake_webview2 {

class WebView;

// What QX_FAKE_WEBVIEW2 asked for when the environment was made.
struct Modes {
  bool refuse = false;
  bool callback_error = false;
  bool never = false;
  bool controller_error = false;
  bool controller_never = false;
  bool old_runtime = false;
  bool no_content_loading = false;
};
Modes modes_from_environment();

struct Served {
  std::string uri;
  int status = 0;
  std::string reason;
  std::string headers;
  std::string body;
};

// One web view as the control API lists it. Deques: what they hold keeps its address, since
// the exports hand out pointers into it.
struct ViewRecord {
  int id = 0;
  HWND parent = nullptr;
  std::deque<std::string> uris{""};
  bool visible = false;
  RECT bounds{};
  bool closed = false;
  std::deque<std::string> posted;
  std::deque<std::string> scripts;
  std::deque<Served> served;
  WebView* view = nullptr;  // while the object lives
};

// The bodies of the responses that were let go of, and how many of them went with their
// response.
struct StreamRecord {
  int released = 0;
  int freed = 0;
};

struct State {
  std::mutex mutex;
  std::deque<std::string> calls;
  std::deque<std::string> unexpected;
  std::deque<std::unique_ptr<ViewRecord>> views;
  StreamRecord streams;
};
State& state();

void record_call(std::string text);
void record_unexpected(std::string text);

// Runs task later on the calling thread, through its message loop.
void post_to_ui(std::function<void()> task);

// The control channel of another process (QX_FAKE_WEBVIEW2_CONTROL): start_channel() opens it
// in the folder the variable names, polled by the calling thread's loop; channel_event() appends
// a line while it is open.
void start_channel();
void channel_event(std::string_view line);

// The entry's work, for both exports: via names the export in the call log.
HRESULT create_environment(
    std::string via, LPCWSTR user_data_folder,
    platform::webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The events the control API raises on a web view (see fake_webview2_runtime.h); -1 when the
// view is gone, closed or has no handler.
int deliver_message(int view, std::string_view source, std::string_view message, bool as_string);
int navigation_request(int view, std::string_view uri);
int hold_navigations(int view, bool hold);  // 1 when a held navigation went on
int new_window_request(int view, std::string_view uri);
int fetch(int view, std::string_view uri);  // the index of what was served
int full_screen(int view, bool contains);
int process_failed(int view, int kind);
int live_objects();

}  // namespace qx::testing::fake_webview2
