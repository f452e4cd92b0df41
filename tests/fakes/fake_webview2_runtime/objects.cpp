// The fake runtime's COM objects: the environment, controllers, web views and their settings,
// event arguments, requests and responses, and the navigation they go through.
#include <cxxabi.h>
#include <fmt/format.h>
#include <objbase.h>
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "core/windows_support.h"
#include "fake_webview2_runtime/fake_runtime.h"

namespace qx::testing::fake_webview2 {

using Microsoft::WRL::ComPtr;
namespace wv = platform::webview2;

namespace {

// Each Object constructor increments it and each destructor decrements it. It is atomic since this
// happens without the state lock.
std::atomic<int> live_count{0};
// Each Event::add hands out the next value, starting at 1, shared by all events of all views, so
// no two registrations get the same token.
INT64 next_token = 1;

// "ICoreWebView2Settings" for the interface's type.
std::string interface_name(const std::type_info& type) {
  int status = 0;
  // On a failed demangle the raw name is used. Then everything up to the last "::" is cut, so
  // "a::b::ICoreWebView2Settings" gives "ICoreWebView2Settings".
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  if (const auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

std::string text(LPCWSTR value) {
  // The call log shows a null text as "null".
  return value ? core::win::narrow(value) : "null";
}

std::string guid_text(REFIID iid) {
  // The braced GUID form fits well within 64 characters.
  wchar_t buffer[64] = {};
  ::StringFromGUID2(iid, buffer, 64);
  return core::win::narrow(buffer);
}

// A text the caller frees with CoTaskMemFree, as the runtime hands them out.
LPWSTR task_text(std::wstring_view value) {
  // The caller owns the result and frees it with CoTaskMemFree. It is null when allocation fails.
  auto* out = static_cast<LPWSTR>(::CoTaskMemAlloc((value.size() + 1) * sizeof(wchar_t)));
  if (!out) return nullptr;
  std::copy(value.begin(), value.end(), out);
  out[value.size()] = L'\0';
  return out;
}

// JSON's form of a string.
std::string json_string(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The runtime's filters: '*' stands for any run of characters.
bool matches(std::wstring_view pattern, std::wstring_view uri) {
  // An empty pattern matches only an empty URI. The comparison is case-sensitive and character by
  // character.
  if (pattern.empty()) return uri.empty();
  if (pattern.front() == L'*') {
    for (std::size_t skip = 0; skip <= uri.size(); ++skip) {
      if (matches(pattern.substr(1), uri.substr(skip))) return true;
    }
    return false;
  }
  return !uri.empty() && pattern.front() == uri.front() &&
         matches(pattern.substr(1), uri.substr(1));
}

// The callers hold state().mutex.
ViewRecord* find_record(int id) {
  for (auto& record : state().views) {
    if (record->id == id) return record.get();
  }
  return nullptr;
}

// A COM object of the fake answering QueryInterface for IUnknown and the IIDs it was given.
template <class I>
class Object : public I {
 public:
  // Starts with one reference, which belongs to whoever made the object; adopt takes it over.
  Object(std::string name, std::vector<IID> iids) : name_(std::move(name)), iids_(std::move(iids)) {
    ++live_count;
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Every answered IID gets the same I* pointer.
    const bool answered = IsEqualIID(iid, IID_IUnknown) ||
                          std::any_of(iids_.begin(), iids_.end(),
                                      [&](const IID& own) { return IsEqualIID(own, iid); });
    // A refusal goes to the call log, not to the unexpected list, so asking for an interface the
    // fake lacks does not by itself fail a test.
    if (!answered) {
      record_call(fmt::format("{}.QueryInterface({}) refused", name_, guid_text(iid)));
      return E_NOINTERFACE;
    }
    *out = static_cast<I*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ::InterlockedIncrement(&references_); }
  // Deletes the object when the count reaches zero, and returns the count left.
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = ::InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 protected:
  // Protected, and private in the subclasses, so that only Release deletes an object.
  virtual ~Object() { --live_count; }
  // Prefixes the object's name, for example "Settings.put_IsScriptEnabled(1)".
  void call(std::string_view what) const { record_call(fmt::format("{}.{}", name_, what)); }

 private:
  std::string name_;
  std::vector<IID> iids_;
  LONG references_ = 1;
};

// Takes over a new object's one reference (this MinGW's ComPtr::Attach would add another).
template <class I>
ComPtr<I> adopt(I* object) {
  // ReleaseAndGetAddressOf on an empty ComPtr releases nothing and gives its raw slot. Writing the
  // pointer there stores it without AddRef, so the count stays 1 and reaches 0 when the last
  // ComPtr goes.
  ComPtr<I> owned;
  *owned.ReleaseAndGetAddressOf() = object;
  return owned;
}

// The runtime asks each handler for its own interface before it keeps it.
template <class H>
bool answers_own_iid(H* handler) {
  // The reference gained by the QueryInterface is released when own goes out of scope.
  ComPtr<H> own;
  if (SUCCEEDED(
          handler->QueryInterface(__uuidof(H), reinterpret_cast<void**>(own.GetAddressOf())))) {
    return true;
  }
  record_unexpected(fmt::format("a {} that refuses its own IID", interface_name(typeid(H))));
  return false;
}

// Holds a strong reference to each registered handler. Handlers are removed only by clear().
template <class H>
class Event {
 public:
  // A null argument is checked before the IID. A rejected handler is not registered and its token
  // is left untouched.
  HRESULT add(H* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_POINTER;
    if (!answers_own_iid(handler)) return E_NOINTERFACE;
    token->value = next_token++;
    // Building the ComPtr from the raw pointer adds the event's own reference.
    handlers_.emplace_back(handler);
    return S_OK;
  }
  // A copy, so that a handler may add others or close the view while they run.
  std::vector<ComPtr<H>> handlers() const { return handlers_; }
  // Releases the references to every handler at once.
  void clear() { handlers_.clear(); }

 private:
  std::vector<ComPtr<H>> handlers_;
};

class Response final : public Object<wv::ICoreWebView2WebResourceResponse> {
 public:
  // The ComPtr built from content adds a reference of its own; a null content means an empty body
  // and is left out of the stream counts.
  Response(IStream* content, int status, std::string reason, std::string headers)
      : Object("WebResourceResponse", {__uuidof(wv::ICoreWebView2WebResourceResponse)}),
        content_(content),
        status_(status),
        reason_(std::move(reason)),
        headers_(std::move(headers)) {}

  // The body is read when the response is used, from where the stream stands, as the runtime
  // reads it after the handler has returned.
  Served served(std::string uri) const {
    // Reads from the stream's current position until a read fails or gives zero bytes. A stream
    // left at its end gives an empty body.
    Served out{std::move(uri), status_, reason_, headers_, {}};
    if (content_) {
      char buffer[4096];
      ULONG got = 0;
      while (SUCCEEDED(content_->Read(buffer, sizeof buffer, &got)) && got > 0) {
        out.body.append(buffer, got);
      }
    }
    return out;
  }

 private:
  // The program handed its stream over with the response: once the response goes, nothing of
  // the program's should hold the stream any more.
  ~Response() override {
    if (!content_) return;
    // Detach, then Release, to learn the count that remains. Zero means that this response held
    // the last reference. Example: if the program still holds the stream, released rises to 1 and
    // freed stays 0.
    const bool last = content_.Detach()->Release() == 0;
    const std::lock_guard lock(state().mutex);
    ++state().streams.released;
    if (last) ++state().streams.freed;
  }

  ComPtr<IStream> content_;
  int status_;
  std::string reason_;
  std::string headers_;
};

class Request final : public Object<wv::ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri)
      : Object("WebResourceRequest", {__uuidof(wv::ICoreWebView2WebResourceRequest)}),
        uri_(std::move(uri)) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    call("get_Uri()");
    if (!uri) return E_POINTER;
    *uri = task_text(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
    call("get_Method()");
    if (!method) return E_POINTER;
    *method = task_text(L"GET");
    return S_OK;
  }

 private:
  std::wstring uri_;
};

class ResourceArgs final : public Object<wv::ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceArgs(std::wstring uri)
      : Object("WebResourceRequestedEventArgs",
               {__uuidof(wv::ICoreWebView2WebResourceRequestedEventArgs)}),
        request_(adopt(new Request(std::move(uri)))) {}

  HRESULT STDMETHODCALLTYPE get_Request(wv::ICoreWebView2WebResourceRequest** request) override {
    call("get_Request()");
    if (!request) return E_POINTER;
    // CopyTo adds the reference that the caller receives.
    return request_.CopyTo(request);
  }
  HRESULT STDMETHODCALLTYPE put_Response(wv::ICoreWebView2WebResourceResponse* response) override {
    // Only a response made by the fake's Environment is accepted. Null is allowed and clears a
    // response set earlier.
    auto* own = dynamic_cast<Response*>(response);
    call(fmt::format("put_Response({})", own ? "a response" : "null"));
    if (response && !own) {
      record_unexpected("WebResourceRequestedEventArgs.put_Response with a foreign response");
      return E_INVALIDARG;
    }
    // The assignment adds a reference. A later put_Response replaces the earlier response and
    // releases it.
    response_ = own;
    return S_OK;
  }

  const ComPtr<Response>& response() const { return response_; }

 private:
  ComPtr<Request> request_;
  ComPtr<Response> response_;
};

class MessageArgs final : public Object<wv::ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // string is set only for a message delivered as a string, which is what TryGetWebMessageAsString
  // checks.
  MessageArgs(std::wstring source, std::wstring json, std::optional<std::wstring> string)
      : Object("WebMessageReceivedEventArgs",
               {__uuidof(wv::ICoreWebView2WebMessageReceivedEventArgs)}),
        source_(std::move(source)),
        json_(std::move(json)),
        string_(std::move(string)) {}

  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    call("get_Source()");
    if (!source) return E_POINTER;
    *source = task_text(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    call("get_WebMessageAsJson()");
    if (!json) return E_POINTER;
    *json = task_text(json_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* string) override {
    call("TryGetWebMessageAsString()");
    if (!string) return E_POINTER;
    *string = nullptr;
    if (!string_) return E_INVALIDARG;  // the page posted something other than a string
    *string = task_text(*string_);
    return S_OK;
  }

 private:
  std::wstring source_;
  std::wstring json_;
  std::optional<std::wstring> string_;
};

class NavigationStartingArgs final : public Object<wv::ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit NavigationStartingArgs(std::wstring uri)
      : Object("NavigationStartingEventArgs",
               {__uuidof(wv::ICoreWebView2NavigationStartingEventArgs)}),
        uri_(std::move(uri)) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    call("get_Uri()");
    if (!uri) return E_POINTER;
    *uri = task_text(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    call(fmt::format("put_Cancel({})", cancel));
    // The last value written wins. Each NavigationStarting handler gets args of its own.
    cancel_ = cancel != FALSE;
    return S_OK;
  }

  bool cancelled() const { return cancel_; }

 private:
  std::wstring uri_;
  bool cancel_ = false;
};

// The program reads nothing of them: a call is one to a placeholder, recorded as unexpected.
class ContentLoadingArgs final : public Object<wv::ICoreWebView2ContentLoadingEventArgs> {
 public:
  // Answers only IUnknown and its own IID.
  ContentLoadingArgs()
      : Object("ContentLoadingEventArgs", {__uuidof(wv::ICoreWebView2ContentLoadingEventArgs)}) {}
};

class NavigationCompletedArgs final : public Object<wv::ICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs(bool success, wv::WebErrorStatus status)
      : Object("NavigationCompletedEventArgs",
               {__uuidof(wv::ICoreWebView2NavigationCompletedEventArgs)}),
        success_(success),
        status_(status) {}

  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    call("get_IsSuccess()");
    if (!success) return E_POINTER;
    *success = success_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(wv::WebErrorStatus* status) override {
    call("get_WebErrorStatus()");
    if (!status) return E_POINTER;
    *status = status_;
    return S_OK;
  }

 private:
  bool success_;
  wv::WebErrorStatus status_;
};

class NewWindowArgs final : public Object<wv::ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowArgs(std::wstring uri)
      : Object("NewWindowRequestedEventArgs",
               {__uuidof(wv::ICoreWebView2NewWindowRequestedEventArgs)}),
        uri_(std::move(uri)) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    call("get_Uri()");
    if (!uri) return E_POINTER;
    *uri = task_text(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    call(fmt::format("put_Handled({})", handled));
    handled_ = handled != FALSE;
    return S_OK;
  }

  bool handled() const { return handled_; }

 private:
  std::wstring uri_;
  bool handled_ = false;
};

class ProcessFailedArgs final : public Object<wv::ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailedArgs(wv::ProcessFailedKind kind)
      : Object("ProcessFailedEventArgs", {__uuidof(wv::ICoreWebView2ProcessFailedEventArgs)}),
        kind_(kind) {}

  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(wv::ProcessFailedKind* kind) override {
    call("get_ProcessFailedKind()");
    if (!kind) return E_POINTER;
    *kind = kind_;
    return S_OK;
  }

 private:
  wv::ProcessFailedKind kind_;
};

// The full-screen event's arguments carry nothing.
class EmptyArgs final : public Object<IUnknown> {
 public:
  // Answers only IUnknown; a QueryInterface for anything else is refused and logged.
  EmptyArgs() : Object("EventArgs", {}) {}
};

class Settings final : public Object<wv::ICoreWebView2Settings3> {
 public:
  // With old_runtime, Settings3 is left out of the answered IIDs, so a QueryInterface for it is
  // refused even though the object implements it.
  explicit Settings(const Modes& modes)
      : Object("Settings", modes.old_runtime
                               ? std::vector<IID>{__uuidof(wv::ICoreWebView2Settings),
                                                  __uuidof(wv::ICoreWebView2Settings2)}
                               : std::vector<IID>{__uuidof(wv::ICoreWebView2Settings),
                                                  __uuidof(wv::ICoreWebView2Settings2),
                                                  __uuidof(wv::ICoreWebView2Settings3)}) {}

  HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL on) override {
    return put("IsScriptEnabled", on);
  }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL on) override {
    // Only this setting has an effect. It starts true, and false makes raise_message answer -1.
    web_messages_ = on != FALSE;
    return put("IsWebMessageEnabled", on);
  }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL on) override {
    return put("IsStatusBarEnabled", on);
  }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) override {
    return put("AreDevToolsEnabled", on);
  }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) override {
    return put("AreDefaultContextMenusEnabled", on);
  }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL on) override {
    return put("IsZoomControlEnabled", on);
  }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL on) override {
    return put("AreBrowserAcceleratorKeysEnabled", on);
  }

  bool web_messages() const { return web_messages_; }

 private:
  HRESULT put(std::string_view setting, BOOL on) {
    // A BOOL prints as its integer, for example "put_IsWebMessageEnabled(0)".
    call(fmt::format("put_{}({})", setting, on));
    return S_OK;
  }

  bool web_messages_ = true;
};

class Environment;

}  // namespace

// A web view tied to a ViewRecord that the state owns and that outlives it. The constructor sets
// record_->view and the destructor clears it, both under the lock, so live_view finds only objects
// that exist. It keeps its environment alive.
class WebView final : public Object<wv::ICoreWebView2> {
 public:
  WebView(ComPtr<wv::ICoreWebView2Environment> environment, ViewRecord* record, const Modes& modes)
      : Object("CoreWebView2", {__uuidof(wv::ICoreWebView2)}),
        environment_(std::move(environment)),
        settings_(adopt(new Settings(modes))),
        record_(record),
        content_loading_refused_(modes.no_content_loading) {
    const std::lock_guard lock(state().mutex);
    record_->view = this;
  }

  // Read without the lock: the id is set before the object is made and never changes.
  int id() const { return record_->id; }
  bool closed() const {
    const std::lock_guard lock(state().mutex);
    return record_->closed;
  }
  // Closed, it lets go of the program's handlers, as the runtime does.
  void close() {
    {
      const std::lock_guard lock(state().mutex);
      record_->closed = true;
    }
    navigation_starting_.clear();
    content_loading_.clear();
    navigation_completed_.clear();
    process_failed_.clear();
    web_message_.clear();
    new_window_.clear();
    full_screen_.clear();
    resource_requested_.clear();
    channel_event(fmt::format("closed {}", id()));
  }

  HRESULT STDMETHODCALLTYPE get_Settings(wv::ICoreWebView2Settings** settings) override {
    if (!usable("get_Settings()")) return closed_error();
    if (!settings) return E_POINTER;
    // CopyTo adds the reference that the caller receives.
    return settings_.CopyTo(settings);
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (!usable(fmt::format("Navigate({})", text(uri)))) return closed_error();
    if (!uri) return E_INVALIDARG;
    std::wstring target = uri;
    // The record shows the target at once, while NavigationStarting and what follows run later
    // from the loop, never inside Navigate.
    set_uri(target);
    channel_event(fmt::format("navigate {} {}", id(), text(uri)));
    // The posted task holds a reference, so the view lives until the task runs. A view closed in
    // between skips the task.
    ComPtr<WebView> self(this);
    post_to_ui([self, target] {
      // With no handlers, nullopt counts as not cancelled and the navigation goes on. later is
      // false, since the task already runs from the loop.
      if (!self->closed() && !self->raise_navigation_starting(target).value_or(false)) {
        self->go_on(target, false);
      }
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_NavigationStarting(wv::ICoreWebView2NavigationStartingEventHandler* handler,
                         EventRegistrationToken* token) override {
    if (!usable("add_NavigationStarting()")) return closed_error();
    return navigation_starting_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(wv::ICoreWebView2ContentLoadingEventHandler* handler,
                                               EventRegistrationToken* token) override {
    if (!usable("add_ContentLoading()")) return closed_error();
    // In no-content-loading mode the call is logged and then refused with E_NOTIMPL.
    if (content_loading_refused_) return E_NOTIMPL;
    return content_loading_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE
  add_NavigationCompleted(wv::ICoreWebView2NavigationCompletedEventHandler* handler,
                          EventRegistrationToken* token) override {
    if (!usable("add_NavigationCompleted()")) return closed_error();
    return navigation_completed_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(wv::ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    if (!usable("add_ProcessFailed()")) return closed_error();
    return process_failed_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
    // Made before usable, so the log shows the length. A null script is logged as 4 chars, the
    // length of "null", and then refused.
    const std::string source = text(script);
    if (!usable(fmt::format("AddScriptToExecuteOnDocumentCreated({} chars)", source.size()))) {
      return closed_error();
    }
    if (!script) return E_INVALIDARG;
    // The handler is optional. If there is one, it is checked before the script is recorded.
    if (handler && !answers_own_iid(handler)) return E_NOINTERFACE;
    std::size_t number = 0;
    {
      const std::lock_guard lock(state().mutex);
      record_->scripts.push_back(source);
      // The 1-based count of this view's scripts, so the second script's handler receives
      // "script-2".
      number = record_->scripts.size();
    }
    if (handler) {
      ComPtr<wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
      post_to_ui(
          [done, number] { done->Invoke(S_OK, (L"script-" + std::to_wstring(number)).c_str()); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    // The text is recorded as given; it is not checked as JSON.
    const std::string message = text(json);
    if (!usable(fmt::format("PostWebMessageAsJson({})", message))) return closed_error();
    if (!json) return E_INVALIDARG;
    {
      const std::lock_guard lock(state().mutex);
      record_->posted.push_back(message);
    }
    channel_event(fmt::format("posted {} {}", id(), message));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(wv::ICoreWebView2WebMessageReceivedEventHandler* handler,
                         EventRegistrationToken* token) override {
    if (!usable("add_WebMessageReceived()")) return closed_error();
    return web_message_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE
  add_NewWindowRequested(wv::ICoreWebView2NewWindowRequestedEventHandler* handler,
                         EventRegistrationToken* token) override {
    if (!usable("add_NewWindowRequested()")) return closed_error();
    return new_window_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
      wv::ICoreWebView2ContainsFullScreenElementChangedEventHandler* handler,
      EventRegistrationToken* token) override {
    if (!usable("add_ContainsFullScreenElementChanged()")) return closed_error();
    return full_screen_.add(handler, token);
  }
  // Reflects the last raise_full_screen, whether or not handlers were registered then.
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* contains) override {
    if (!usable("get_ContainsFullScreenElement()")) return closed_error();
    if (!contains) return E_POINTER;
    *contains = contains_full_screen_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(wv::ICoreWebView2WebResourceRequestedEventHandler* handler,
                           EventRegistrationToken* token) override {
    if (!usable("add_WebResourceRequested()")) return closed_error();
    return resource_requested_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                          wv::WebResourceContext context) override {
    if (!usable(fmt::format("AddWebResourceRequestedFilter({}, {})", text(uri),
                            static_cast<int>(context)))) {
      return closed_error();
    }
    if (!uri) return E_INVALIDARG;
    // Filters are only added. Duplicates are kept, and they change nothing since any single match
    // covers a URI.
    filters_.emplace_back(uri, context);
    return S_OK;
  }

  // NavigationStarting: whether a handler cancelled the navigation; none without handlers.
  std::optional<bool> raise_navigation_starting(const std::wstring& uri) {
    const auto handlers = navigation_starting_.handlers();
    bool cancelled = false;
    for (const auto& handler : handlers) {
      // Fresh args for each handler, so one handler's cancel does not show in the next one's args.
      // Any cancel cancels the navigation, and its failed completion is raised once.
      auto args = adopt(new NavigationStartingArgs(uri));
      handler->Invoke(this, args.Get());
      cancelled = cancelled || args->cancelled();
    }
    if (cancelled) {
      raise_navigation_completed(false, wv::WebErrorStatus::OperationCanceled, uri);
    }
    if (handlers.empty()) return std::nullopt;
    return cancelled;
  }
  // After a navigation was allowed: held until hold(false) while navigations are held (one
  // held already gives way to it, as the runtime cancels it), else on to its document, at once
  // or later through the loop.
  void go_on(const std::wstring& uri, bool later) {
    // Example: with holding on, navigate A and then B; A completes as cancelled and B is held.
    if (hold_) {
      if (held_) raise_navigation_completed(false, wv::WebErrorStatus::OperationCanceled, *held_);
      held_ = uri;
    } else if (later) {
      ComPtr<WebView> self(this);
      post_to_ui([self, uri] { self->finish_navigation(uri); });
    } else {
      finish_navigation(uri);
    }
  }
  // Holds the navigations allowed from now on before their documents start, or stops holding
  // and lets the one held go on: 1 when one was let go, else 0.
  int hold(bool on) {
    // Turning holding on does not affect a navigation already held.
    hold_ = on;
    if (on || !held_) return 0;
    const std::wstring uri = *std::exchange(held_, std::nullopt);
    finish_navigation(uri);
    return 1;
  }
  // The document is asked of the program's resource handler; the new document starts
  // (ContentLoading: an error page's too when nothing answered), then NavigationCompleted.
  void finish_navigation(const std::wstring& uri) {
    // The URI is recorded again: a Navigate call lists its target twice in uris, once when called
    // and once here.
    set_uri(uri);
    const int index = request(uri, wv::WebResourceContext::Document);
    // Stays 0 when nothing was served, which counts as a failure below.
    int status = 0;
    if (index >= 0) {
      const std::lock_guard lock(state().mutex);
      status = record_->served[static_cast<std::size_t>(index)].status;
    }
    // One args object serves all handlers. ContentLoading is raised whether or not the document
    // was served.
    auto args = adopt(new ContentLoadingArgs);
    for (const auto& handler : content_loading_.handlers())
      handler->Invoke(this, args.Get());
    // Success for 200 to 399, so 302 succeeds. 404 fails with Unknown, and a document nothing
    // served fails with HostNameNotResolved.
    if (status >= 200 && status < 400) {
      raise_navigation_completed(true, wv::WebErrorStatus::Unknown, uri);
    } else {
      raise_navigation_completed(
          false, index < 0 ? wv::WebErrorStatus::HostNameNotResolved : wv::WebErrorStatus::Unknown,
          uri);
    }
  }
  // WebResourceRequested when a filter covers uri: the index of what was served, -1 when the
  // program gave no response (or no filter covers it).
  int request(const std::wstring& uri, wv::WebResourceContext context) {
    // A filter covers the request when its context is All or equals context and its pattern
    // matches.
    const bool covered = std::any_of(filters_.begin(), filters_.end(), [&](const auto& filter) {
      return (filter.second == wv::WebResourceContext::All || filter.second == context) &&
             matches(filter.first, uri);
    });
    const auto handlers = resource_requested_.handlers();
    // Neither case raises an event nor writes a channel line.
    if (!covered || handlers.empty()) return -1;
    auto args = adopt(new ResourceArgs(uri));
    // All handlers share one args object, so a later handler's put_Response replaces an earlier
    // one's.
    for (const auto& handler : handlers)
      handler->Invoke(this, args.Get());
    if (!args->response()) return -1;
    // The body is read here, once, after every handler has returned.
    Served served = args->response()->served(core::win::narrow(uri));
    channel_event(
        fmt::format("served {} {} {} {}", id(), served.status, served.body.size(), served.uri));
    const std::lock_guard lock(state().mutex);
    record_->served.push_back(std::move(served));
    // The index of the new entry, 0 for a view's first.
    return static_cast<int>(record_->served.size()) - 1;
  }
  int raise_message(const std::wstring& source, const std::wstring& json,
                    const std::optional<std::wstring>& string) {
    const auto handlers = web_message_.handlers();
    // -1 also when web messages were turned off in the settings, even with handlers registered.
    if (handlers.empty() || !settings_->web_messages()) return -1;
    auto args = adopt(new MessageArgs(source, json, string));
    for (const auto& handler : handlers)
      handler->Invoke(this, args.Get());
    return 1;
  }
  std::optional<bool> raise_new_window(const std::wstring& uri) {
    const auto handlers = new_window_.handlers();
    if (handlers.empty()) return std::nullopt;
    auto args = adopt(new NewWindowArgs(uri));
    for (const auto& handler : handlers)
      handler->Invoke(this, args.Get());
    // Shared args: the last put_Handled written decides.
    return args->handled();
  }
  int raise_full_screen(bool contains) {
    // Set before the handlers run, and even without handlers, so get_ContainsFullScreenElement
    // sees the new value.
    contains_full_screen_ = contains;
    const auto handlers = full_screen_.handlers();
    if (handlers.empty()) return -1;
    auto args = adopt(new EmptyArgs);
    for (const auto& handler : handlers)
      handler->Invoke(this, args.Get());
    return 1;
  }
  int raise_process_failed(wv::ProcessFailedKind kind) {
    const auto handlers = process_failed_.handlers();
    // Made even without handlers, so the close below still follows.
    auto args = adopt(new ProcessFailedArgs(kind));
    for (const auto& handler : handlers)
      handler->Invoke(this, args.Get());
    // Without its browser process the web view is gone for good: the program must make another.
    if (kind == wv::ProcessFailedKind::BrowserProcessExited) close();
    // -1 without handlers, even when the view was closed above.
    return handlers.empty() ? -1 : 1;
  }

 private:
  ~WebView() override {
    // Cleared under the lock, so live_view does not hand out a destroyed object.
    const std::lock_guard lock(state().mutex);
    record_->view = nullptr;
  }

  // Records the call; false (and an unexpected call) once the controller was closed.
  bool usable(std::string_view what) {
    // Logged even after Close, so the call log shows the late call too.
    call(what);
    if (!closed()) return true;
    record_unexpected(fmt::format("CoreWebView2.{} after Close", what));
    return false;
  }
  static HRESULT closed_error() { return HRESULT_FROM_WIN32(ERROR_INVALID_STATE); }

  void set_uri(const std::wstring& uri) {
    const std::lock_guard lock(state().mutex);
    record_->uris.push_back(core::win::narrow(uri));
  }
  void raise_navigation_completed(bool success, wv::WebErrorStatus status,
                                  const std::wstring& uri) {
    // Writes the channel line "navigated <id> ok|failed <uri>" before any handler runs.
    channel_event(
        fmt::format("navigated {} {} {}", id(), success ? "ok" : "failed", core::win::narrow(uri)));
    auto args = adopt(new NavigationCompletedArgs(success, status));
    for (const auto& handler : navigation_completed_.handlers())
      handler->Invoke(this, args.Get());
  }

  ComPtr<wv::ICoreWebView2Environment> environment_;
  ComPtr<Settings> settings_;
  // Owned by state().views, which never drops records, so the pointer stays valid.
  ViewRecord* record_;
  // A runtime that refuses ContentLoading (QX_FAKE_WEBVIEW2=no-content-loading).
  bool content_loading_refused_;
  // hold_ says whether navigations are held; held_ is the one now waiting.
  bool hold_ = false;
  std::optional<std::wstring> held_;
  bool contains_full_screen_ = false;
  // Each filter as its pattern and its context, in the order added.
  std::vector<std::pair<std::wstring, wv::WebResourceContext>> filters_;
  Event<wv::ICoreWebView2NavigationStartingEventHandler> navigation_starting_;
  Event<wv::ICoreWebView2ContentLoadingEventHandler> content_loading_;
  Event<wv::ICoreWebView2NavigationCompletedEventHandler> navigation_completed_;
  Event<wv::ICoreWebView2ProcessFailedEventHandler> process_failed_;
  Event<wv::ICoreWebView2WebMessageReceivedEventHandler> web_message_;
  Event<wv::ICoreWebView2NewWindowRequestedEventHandler> new_window_;
  Event<wv::ICoreWebView2ContainsFullScreenElementChangedEventHandler> full_screen_;
  Event<wv::ICoreWebView2WebResourceRequestedEventHandler> resource_requested_;
};

namespace {

// Has no closed state of its own: it asks its view. With old_runtime, Controller2 is left out of
// the answered IIDs.
class Controller final : public Object<wv::ICoreWebView2Controller2> {
 public:
  Controller(ComPtr<WebView> view, const Modes& modes)
      : Object("Controller", modes.old_runtime
                                 ? std::vector<IID>{__uuidof(wv::ICoreWebView2Controller)}
                                 : std::vector<IID>{__uuidof(wv::ICoreWebView2Controller),
                                                    __uuidof(wv::ICoreWebView2Controller2)}),
        view_(std::move(view)) {}

  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    if (!usable(fmt::format("put_IsVisible({})", visible))) return closed_error();
    const std::lock_guard lock(state().mutex);
    record()->visible = visible != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    if (!usable(fmt::format("put_Bounds({},{},{},{})", bounds.left, bounds.top, bounds.right,
                            bounds.bottom))) {
      return closed_error();
    }
    const std::lock_guard lock(state().mutex);
    record()->bounds = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(wv::MoveFocusReason reason) override {
    return usable(fmt::format("MoveFocus({})", static_cast<int>(reason))) ? S_OK : closed_error();
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    return usable("NotifyParentWindowPositionChanged()") ? S_OK : closed_error();
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Goes through call, not usable, so a second Close is neither refused nor unexpected, and only
    // the first one closes the view.
    call("Close()");
    if (!view_->closed()) view_->close();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(wv::ICoreWebView2** view) override {
    if (!usable("get_CoreWebView2()")) return closed_error();
    if (!view) return E_POINTER;
    return view_.CopyTo(view);
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(wv::Color color) override {
    return usable(fmt::format("put_DefaultBackgroundColor({},{},{},{})", color.a, color.r, color.g,
                              color.b))
               ? S_OK
               : closed_error();
  }

 private:
  // Finds the record by the view's id on each use. The callers hold state().mutex.
  ViewRecord* record() const { return find_record(view_->id()); }
  bool usable(std::string_view what) {
    call(what);
    if (!view_->closed()) return true;
    record_unexpected(fmt::format("Controller.{} after Close", what));
    return false;
  }
  static HRESULT closed_error() { return HRESULT_FROM_WIN32(ERROR_INVALID_STATE); }

  ComPtr<WebView> view_;
};

class Environment final : public Object<wv::ICoreWebView2Environment> {
 public:
  explicit Environment(const Modes& modes)
      : Object("Environment", {__uuidof(wv::ICoreWebView2Environment)}), modes_(modes) {}

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent,
      wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // The parent is checked and logged before the handler is, so the log shows it even for a
    // failing call.
    const bool window = ::IsWindow(parent) != FALSE;
    call(fmt::format("CreateCoreWebView2Controller({})", window ? "a window" : "not a window"));
    if (!handler) return E_POINTER;
    if (!window) return E_INVALIDARG;
    if (!answers_own_iid(handler)) return E_NOINTERFACE;
    // The call succeeds but its handler is never called.
    if (modes_.controller_never) return S_OK;
    ComPtr<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
    if (modes_.controller_error) {
      // The failure arrives through the loop, like a success would, never inside this call.
      post_to_ui([done] { done->Invoke(E_ABORT, nullptr); });
      return S_OK;
    }
    ComPtr<Environment> self(this);
    post_to_ui([self, done, parent] {
      ViewRecord* record = nullptr;
      {
        const std::lock_guard lock(state().mutex);
        auto& views = state().views;
        views.push_back(std::make_unique<ViewRecord>());
        record = views.back().get();
        // The id is the record's 1-based position, assigned when the task runs, so views are
        // numbered in the order their tasks run.
        record->id = static_cast<int>(views.size());
        record->parent = parent;
      }
      auto view = adopt(new WebView(self, record, self->modes_));
      auto controller = adopt(new Controller(view, self->modes_));
      channel_event(fmt::format("view {} created parent={:#x}", record->id,
                                reinterpret_cast<std::uintptr_t>(parent)));
      // The controller here is released when the task ends, so only the program's own reference
      // keeps it, and through it the view, alive.
      done->Invoke(S_OK, controller.Get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            wv::ICoreWebView2WebResourceResponse** response) override {
    call(fmt::format("CreateWebResourceResponse({}, {}, {}, {})", content ? "a stream" : "null",
                     status, text(reason), text(headers)));
    if (!response) return E_POINTER;
    *response = new Response(content, status, reason ? core::win::narrow(reason) : "",
                             headers ? core::win::narrow(headers) : "");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    call("get_BrowserVersionString()");
    if (!version) return E_POINTER;
    *version = task_text(L"120.0.2210.91");
    return S_OK;
  }

 private:
  Modes modes_;
};

// A web view still usable, kept alive while its event runs.
ComPtr<WebView> live_view(int id) {
  const std::lock_guard lock(state().mutex);
  ViewRecord* record = find_record(id);
  // nullptr for an unknown id, a destroyed object or a closed view.
  if (!record || !record->view || record->closed) return nullptr;
  // Building the ComPtr adds a reference while the lock is still held.
  return ComPtr<WebView>(record->view);
}

std::wstring source_of(int id, std::string_view source) {
  // An empty source stands for the view's current URI. live_view has found the record before this
  // is called.
  if (!source.empty()) return core::win::wide(source);
  const std::lock_guard lock(state().mutex);
  return core::win::wide(find_record(id)->uris.back());
}

}  // namespace

void record_unexpected_slot(const std::type_info& declaring, int slot) {
  // Logged twice, as "<interface> slot <n> (unexpected)" in the call log and as "<interface> slot
  // <n>" in the unexpected list.
  const std::string what = fmt::format("{} slot {}", interface_name(declaring), slot);
  record_call(what + " (unexpected)");
  record_unexpected(what);
}

HRESULT create_environment(
    std::string via, LPCWSTR user_data_folder,
    wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  record_call(fmt::format("{}, userDataFolder={})", via, text(user_data_folder)));
  // A null handler is refused without a channel line.
  if (!handler) return E_POINTER;
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  // The calling thread must be in a single-threaded apartment. A failure here means COM was not
  // initialized on this thread, and a multithreaded apartment is refused with RPC_E_CHANGED_MODE.
  const HRESULT apartment = ::CoGetApartmentType(&type, &qualifier);
  HRESULT refusal = S_OK;
  if (FAILED(apartment)) {
    refusal = CO_E_NOTINITIALIZED;
  } else if (type != APTTYPE_STA && type != APTTYPE_MAINSTA) {
    refusal = RPC_E_CHANGED_MODE;
  }
  // Read on every call, so a test may change the variable between environments.
  const Modes modes = modes_from_environment();
  if (SUCCEEDED(refusal) && modes.refuse) refusal = E_ACCESSDENIED;
  if (SUCCEEDED(refusal) && !answers_own_iid(handler)) refusal = E_NOINTERFACE;
  if (FAILED(refusal)) {
    // The channel opens only after a success, so this line is written only if an earlier
    // environment of this process opened it.
    channel_event(fmt::format("environment refused 0x{:08X}", static_cast<unsigned>(refusal)));
    return refusal;
  }
  start_channel();
  // Succeeds, but the handler is never called.
  if (modes.never) return S_OK;
  ComPtr<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
  if (modes.callback_error) {
    post_to_ui([done] {
      const HRESULT failure = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
      // The failure reaches the handler through the loop, after the entry has returned S_OK.
      channel_event(fmt::format("environment failed 0x{:08X}", static_cast<unsigned>(failure)));
      done->Invoke(failure, nullptr);
    });
    return S_OK;
  }
  post_to_ui([done, modes] {
    // The modes are copied into the environment and passed on to its views and controllers.
    auto environment = adopt(new Environment(modes));
    channel_event("environment created");
    done->Invoke(S_OK, environment.Get());
  });
  return S_OK;
}

int deliver_message(int view, std::string_view source, std::string_view message, bool as_string) {
  const auto target = live_view(view);
  if (!target) return -1;
  // Example: "hi" as a string gives the JSON "\"hi\"" and the string "hi". Otherwise message must
  // already be JSON, and TryGetWebMessageAsString fails.
  const std::wstring json =
      core::win::wide(as_string ? json_string(message) : std::string(message));
  std::optional<std::wstring> string;
  if (as_string) string = core::win::wide(message);
  return target->raise_message(source_of(view, source), json, string);
}

int navigation_request(int view, std::string_view uri) {
  const auto target = live_view(view);
  if (!target) return -1;
  const std::wstring wide_uri = core::win::wide(uri);
  const auto cancelled = target->raise_navigation_starting(wide_uri);
  // Without a handler to cancel it, a navigation goes on as well.
  if (!cancelled.value_or(false)) target->go_on(wide_uri, true);
  // -1 without handlers, though the navigation went on all the same. Otherwise 1 if cancelled and
  // 0 if allowed.
  if (!cancelled) return -1;
  return *cancelled ? 1 : 0;
}

int hold_navigations(int view, bool hold) {
  const auto target = live_view(view);
  return target ? target->hold(hold) : -1;
}

int new_window_request(int view, std::string_view uri) {
  const auto target = live_view(view);
  if (!target) return -1;
  const auto handled = target->raise_new_window(core::win::wide(uri));
  if (!handled) return -1;
  return *handled ? 1 : 0;
}

int fetch(int view, std::string_view uri) {
  const auto target = live_view(view);
  if (!target) return -1;
  // A fetch's context is All, so only filters added with All cover it; a filter for documents
  // alone does not.
  return target->request(core::win::wide(uri), wv::WebResourceContext::All);
}

int full_screen(int view, bool contains) {
  const auto target = live_view(view);
  return target ? target->raise_full_screen(contains) : -1;
}

int process_failed(int view, int kind) {
  const auto target = live_view(view);
  // Any int is cast to ProcessFailedKind as is.
  return target ? target->raise_process_failed(static_cast<wv::ProcessFailedKind>(kind)) : -1;
}

int live_objects() {
  return live_count.load();
}

}  // namespace qx::testing::fake_webview2
