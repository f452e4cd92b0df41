#pragma once

// The test build's stand-in for the web-view runtime (sources in
// tests/fakes/fake_webview2_runtime/, built as
// build-windows/fake-webview2/EBWebView/x64/EmbeddedBrowserWebView.dll: point
// WEBVIEW2_BROWSER_EXECUTABLE_FOLDER at build-windows/fake-webview2). It exports the runtime's
// entry and, copied as WebView2Loader.dll, the vendor loader's; implements just enough of the
// environment, controllers, web views, settings, event arguments, requests and responses; records
// every call as "Interface.Method(arguments)"; and records as unexpected every call to a slot it
// does not implement ("ICoreWebView2Settings slot 7"), a handler that refuses its own IID, and a
// call made after Controller.Close. Completion handlers and the events of a navigation come
// through the calling thread's message loop, never inside the call that started them.
//
// A navigation raises NavigationStarting; unless it is cancelled (or held: hold_navigations), a
// URI that an added web-resource filter covers raises WebResourceRequested for the document, and
// the response the program gives (status, reason, headers and the body read from its stream) is
// recorded as served, and once the response goes, whether its stream went with it. Then the new
// document starts: ContentLoading (for an error page too). Then NavigationCompleted reports
// success for a 2xx or 3xx response, else failure (HostNameNotResolved when nothing answered: the
// fake has no network). Scripts added to run on document creation are only recorded.
//
// Failure modes, read from QX_FAKE_WEBVIEW2 each time the entry is called (comma-separated):
//   refuse            the entry fails at once with E_ACCESSDENIED
//   callback-error    the environment's completed handler gets 0x8007139F and no environment
//   never             the environment's completed handler is never called
//   controller-error  each controller's completed handler gets E_ABORT and no controller
//   controller-never  no controller's completed handler is ever called
//   old-runtime       no ICoreWebView2Controller2 and no ICoreWebView2Settings3
//   no-content-loading add_ContentLoading fails with E_NOTIMPL: the program does not learn
//                      when a document starts
// The entry also fails (CO_E_NOTINITIALIZED, or RPC_E_CHANGED_MODE) on a thread that has not
// entered a single-threaded COM apartment.
//
// Control from another process (a road test driving quorvex.exe): with
// QX_FAKE_WEBVIEW2_CONTROL=<folder>, the fake appends one UTF-8 line per event to
// <folder>\events.txt:
//   environment created | environment refused <hresult> | environment failed <hresult>
//   view <id> created parent=<hwnd>          navigate <id> <uri>
//   navigated <id> ok|failed <uri>           served <id> <status> <bytes> <uri>
//   posted <id> <json>                       closed <id>
//   unexpected <what>
//   done <command> <id>|- <outcome>          (the answer to each inbox line)
// and every 50 ms (a timer on the program's own message loop) reads the lines appended to
// <folder>\inbox.txt since the last read. Each names a web view by "#<id>" or by the end of
// the URI it shows (its page path, "logs.html"):
//   message <view> <json>       the page posts this JSON (WebMessageReceived)
//   string <view> <text>        the page posts this string
//   navigate <view> <uri>       the page starts a navigation: done ... cancelled|allowed
//   new-window <view> <uri>     the page asks for a window: done ... handled|unhandled
//   fetch <view> <uri>          the page fetches a covered URI: done ... <status>|unserved
//   full-screen <view> 0|1      an element enters or leaves full screen
//   process-failed <view> <kind>  a runtime process ends (the kind's number)
// Outcomes of a message are "delivered", or "no-handler"; a view that is not there gives
// "done <command> - no-view".
//
// In-process control: the C functions below, exported by the DLL, found with GetModuleHandle and
// GetProcAddress once the program has loaded the runtime; FakeWebView2 wraps them. Texts are
// UTF-8 and stay valid until qx_fake_webview2_reset (the fake itself never unloads: it pins
// itself, as the real runtime must, since the vendor's loader frees it). The functions that raise
// an event run the program's handlers before they return, on the calling thread, which must be the
// one that created the web view; they return -1 when the web view is gone, closed or has no
// handler.

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {

struct QxFakeWebView2View {
  int id;
  void* parent;     // the HWND given to CreateCoreWebView2Controller
  const char* uri;  // the last URI it navigated to, "" before any
  int visible;
  RECT bounds;
  int closed;
};

struct QxFakeWebView2Streams {
  int released;  // response bodies let go of with their responses
  int freed;     // of those, the streams whose last reference went with it
};

struct QxFakeWebView2Served {
  const char* uri;
  int status;
  const char* reason;
  const char* headers;
  const char* body;
  int body_size;
};

// Function types of the exports, named after them.
using qx_fake_webview2_text_fn = const char* (*)(int index);
using qx_fake_webview2_view_text_fn = const char* (*)(int view, int index);
using qx_fake_webview2_view_fn = int (*)(int index, QxFakeWebView2View* out);
using qx_fake_webview2_served_fn = int (*)(int view, int index, QxFakeWebView2Served* out);
using qx_fake_webview2_message_fn = int (*)(int view, const char* source, const char* message,
                                            int as_string);
using qx_fake_webview2_uri_fn = int (*)(int view, const char* uri);
using qx_fake_webview2_flag_fn = int (*)(int view, int value);
using qx_fake_webview2_count_fn = int (*)();
using qx_fake_webview2_reset_fn = void (*)();
using qx_fake_webview2_streams_fn = void (*)(QxFakeWebView2Streams* out);

}  // extern "C"

namespace qx::testing {

class FakeWebView2 {
 public:
  // The folder to put in WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: fake-webview2 beside the test
  // program, where the build puts the fake.
  static std::filesystem::path folder() {
    wchar_t module[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, module, MAX_PATH);
    return std::filesystem::path(module).parent_path() / "fake-webview2";
  }

  // The fake as this process loaded it under module_name (a copy loaded as the vendor's
  // loader is another module with its own record).
  explicit FakeWebView2(const wchar_t* module_name = L"EmbeddedBrowserWebView.dll")
      : module_(::GetModuleHandleW(module_name)) {}

  bool loaded() const { return module_ != nullptr; }

  struct View {
    int id = 0;
    HWND parent = nullptr;
    std::string uri;
    bool visible = false;
    RECT bounds{};
    bool closed = false;
  };
  struct Served {
    std::string uri;
    int status = 0;
    std::string reason;
    std::string headers;
    std::string body;
  };

  // Every call, "Interface.Method(arguments)", in order.
  std::vector<std::string> calls() const { return texts("qx_fake_webview2_call"); }
  std::vector<std::string> unexpected() const { return texts("qx_fake_webview2_unexpected"); }
  // Forgets the calls, unexpected calls and streams recorded so far (web views stay).
  void reset() const { function<qx_fake_webview2_reset_fn>("qx_fake_webview2_reset")(); }

  std::vector<View> views() const {
    std::vector<View> views;
    const auto get = function<qx_fake_webview2_view_fn>("qx_fake_webview2_view");
    QxFakeWebView2View v{};
    for (int i = 0; get(i, &v); ++i) {
      views.push_back(
          {v.id, static_cast<HWND>(v.parent), v.uri, v.visible != 0, v.bounds, v.closed != 0});
    }
    return views;
  }
  // The JSON texts the program posted to the web view, and the scripts it added.
  std::vector<std::string> posted(int view) const { return texts("qx_fake_webview2_posted", view); }
  std::vector<std::string> scripts(int view) const {
    return texts("qx_fake_webview2_script", view);
  }
  std::vector<Served> served(int view) const {
    std::vector<Served> served;
    const auto get = function<qx_fake_webview2_served_fn>("qx_fake_webview2_served");
    QxFakeWebView2Served s{};
    for (int i = 0; get(view, i, &s); ++i)
      served.push_back(to_served(s));
    return served;
  }

  // The page at source (the web view's own URI when empty) posts message: as a string, or as
  // JSON. Whether a handler ran.
  bool deliver_message(int view, std::string_view message, bool as_string,
                       std::string_view source = {}) const {
    return function<qx_fake_webview2_message_fn>("qx_fake_webview2_deliver_message")(
               view, std::string(source).c_str(), std::string(message).c_str(), as_string) > 0;
  }
  // The page starts a navigation to uri: whether the program cancelled it; none without a
  // handler. Allowed, it goes on through the message loop.
  std::optional<bool> navigation_request(int view, std::string_view uri) const {
    return outcome("qx_fake_webview2_navigation_request", view, uri);
  }
  // Holds the web view's navigations that are allowed from now on after NavigationStarting,
  // before their document starts, as a slow response does (a newer navigation cancels the one
  // held); hold false lets the one held go on at once: its document starts (ContentLoading) and
  // it completes. Whether a held navigation went on; false too when the view is gone.
  bool hold_navigations(int view, bool hold) const {
    return function<qx_fake_webview2_flag_fn>("qx_fake_webview2_hold_navigations")(view, hold) > 0;
  }
  // The page asks for a new window: whether the program set Handled.
  std::optional<bool> new_window_request(int view, std::string_view uri) const {
    return outcome("qx_fake_webview2_new_window_request", view, uri);
  }
  // The page fetches uri: what the program served, none when nothing was.
  std::optional<Served> request(int view, std::string_view uri) const {
    const int index = function<qx_fake_webview2_uri_fn>("qx_fake_webview2_request")(
        view, std::string(uri).c_str());
    if (index < 0) return std::nullopt;
    QxFakeWebView2Served s{};
    if (!function<qx_fake_webview2_served_fn>("qx_fake_webview2_served")(view, index, &s)) {
      return std::nullopt;
    }
    return to_served(s);
  }
  bool full_screen(int view, bool contains) const {
    return function<qx_fake_webview2_flag_fn>("qx_fake_webview2_full_screen")(view, contains) > 0;
  }
  bool process_failed(int view, int kind) const {
    return function<qx_fake_webview2_flag_fn>("qx_fake_webview2_process_failed")(view, kind) > 0;
  }
  // The fake's COM objects still alive.
  int live_objects() const {
    return function<qx_fake_webview2_count_fn>("qx_fake_webview2_live_objects")();
  }
  // The response bodies (streams) the fake let go of as their responses went, and how many of
  // them were freed by that: one that was not is still held by the program.
  struct Streams {
    int released = 0;
    int freed = 0;
  };
  Streams streams() const {
    QxFakeWebView2Streams s{};
    function<qx_fake_webview2_streams_fn>("qx_fake_webview2_streams")(&s);
    return {s.released, s.freed};
  }

 private:
  template <class F>
  F function(const char* name) const {
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
  }
  std::vector<std::string> texts(const char* name) const {
    std::vector<std::string> out;
    const auto get = function<qx_fake_webview2_text_fn>(name);
    for (int i = 0; const char* text = get(i); ++i)
      out.emplace_back(text);
    return out;
  }
  std::vector<std::string> texts(const char* name, int view) const {
    std::vector<std::string> out;
    const auto get = function<qx_fake_webview2_view_text_fn>(name);
    for (int i = 0; const char* text = get(view, i); ++i)
      out.emplace_back(text);
    return out;
  }
  std::optional<bool> outcome(const char* name, int view, std::string_view uri) const {
    const int result = function<qx_fake_webview2_uri_fn>(name)(view, std::string(uri).c_str());
    if (result < 0) return std::nullopt;
    return result > 0;
  }
  static Served to_served(const QxFakeWebView2Served& s) {
    return {s.uri, s.status, s.reason, s.headers,
            std::string(s.body, static_cast<std::size_t>(s.body_size))};
  }

  HMODULE module_;
};

}  // namespace qx::testing
