#include "platform/windows/page_view.h"

#include <fmt/format.h>
#include <shlwapi.h>

#include "core/engine_log.h"
#include "core/windows_support.h"
#include "platform/windows/webview2_handler.h"
#include "platform/windows/webview2_runtime.h"

namespace qx::platform {

namespace wv = webview2;
using Microsoft::WRL::ComPtr;

struct PageView::Shared {
  Environment environment;
  std::string label;
  PageViewHooks hooks;
  // The runtime raises ContentLoading: a new document is known by it, not by its navigation's
  // start.
  bool content_loading = false;

  void log(std::string_view text) const {
    if (hooks.log) hooks.log(fmt::format("window {}: {}", label, text));
  }
};

namespace {

// A text the runtime hands out, freed with the allocator it came from.
class RuntimeText {
 public:
  RuntimeText() = default;
  RuntimeText(const RuntimeText&) = delete;
  RuntimeText& operator=(const RuntimeText&) = delete;
  ~RuntimeText() { ::CoTaskMemFree(text_); }
  LPWSTR* put() { return &text_; }
  std::string utf8() const { return text_ ? core::win::narrow(text_) : std::string(); }

 private:
  LPWSTR text_ = nullptr;
};

// A text of the page's (a URI it asked for) as it goes into the log.
std::string excerpt(std::string_view text) {
  return core::log_excerpt(text);
}

std::string failed(std::string_view call, HRESULT code) {
  return fmt::format("{} failed ({})", call, wv::hresult_text(code));
}

HRESULT serve(const PageView::Shared& shared,
              wv::ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<wv::ICoreWebView2WebResourceRequest> request;
  RuntimeText uri;
  if (FAILED(args->get_Request(&request)) || !request || FAILED(request->get_Uri(uri.put()))) {
    return S_OK;
  }
  // Another origin's request is not ours to answer: the filter covers only ours.
  const auto path = page_path(uri.utf8());
  if (!path) return S_OK;
  std::optional<PageAsset> asset = shared.hooks.serve ? shared.hooks.serve(*path) : std::nullopt;
  ComPtr<IStream> body;
  if (asset) {
    // The new stream's one reference becomes body's own: this MinGW's ComPtr::Attach adds
    // another, which would keep a copy of every file served for as long as the program runs.
    *body.ReleaseAndGetAddressOf() = ::SHCreateMemStream(
        reinterpret_cast<const BYTE*>(asset->bytes.data()), static_cast<UINT>(asset->bytes.size()));
    if (!body) return E_OUTOFMEMORY;
  }
  const std::wstring headers =
      core::win::wide(fmt::format("Content-Type: {}", asset ? asset->mime : "text/plain"));
  ComPtr<wv::ICoreWebView2WebResourceResponse> response;
  const HRESULT made = shared.environment->CreateWebResourceResponse(
      body.Get(), asset ? 200 : 404, asset ? L"OK" : L"Not Found", headers.c_str(), &response);
  if (FAILED(made) || !response) {
    shared.log(failed("CreateWebResourceResponse", made));
    return S_OK;
  }
  return args->put_Response(response.Get());
}

// A handler that does nothing once the view is gone.
template <class Interface, class Function>
ComPtr<Interface> bound(const std::shared_ptr<PageView::Shared>& shared, Function function) {
  return wv::make_handler<Interface>(
      [weak = std::weak_ptr(shared), function](auto... args) -> HRESULT {
        const auto alive = weak.lock();
        return alive ? function(*alive, args...) : S_OK;
      });
}

}  // namespace

std::optional<std::string> page_path(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kPageOrigin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  return "/" + std::string(rest);
}

PageView::PageView(Controller controller, std::shared_ptr<Shared> shared)
    : controller_(std::move(controller)), shared_(std::move(shared)) {}

PageView::~PageView() {
  shared_.reset();
  if (controller_) controller_->Close();
}

ShellResult<std::unique_ptr<PageView>> PageView::attach(Environment environment,
                                                        Controller controller,
                                                        const WindowSpec& spec, RECT client,
                                                        PageViewHooks hooks) {
  auto shared =
      std::make_shared<Shared>(Shared{std::move(environment), spec.label, std::move(hooks)});
  std::unique_ptr<PageView> page(new PageView(controller, shared));
  const auto check = [](HRESULT code, std::string_view call) -> ShellResult<void> {
    if (FAILED(code)) return std::unexpected(failed(call, code));
    return {};
  };
  if (auto got = check(controller->get_CoreWebView2(&page->view_), "get_CoreWebView2"); !got) {
    return std::unexpected(got.error());
  }
  wv::ICoreWebView2* view = page->view_.Get();

  // The program's own pages, not a browser: no developer tools, context menu, status bar, zoom
  // or browser keys (reload, print, find).
  ComPtr<wv::ICoreWebView2Settings> settings;
  if (auto got = check(view->get_Settings(&settings), "get_Settings"); !got) {
    return std::unexpected(got.error());
  }
  settings->put_IsScriptEnabled(TRUE);
  settings->put_IsWebMessageEnabled(TRUE);
  settings->put_IsStatusBarEnabled(FALSE);
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  settings->put_IsZoomControlEnabled(FALSE);
  ComPtr<wv::ICoreWebView2Settings3> newer_settings;
  if (SUCCEEDED(settings.As(&newer_settings))) {
    newer_settings->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  } else {
    shared->log("this runtime has no ICoreWebView2Settings3: the browser's keys stay on");
  }
  if (spec.transparent) {
    // The window is clipped to the page's card; what the clip leaves of the view's background
    // around the card's rounded edge is better clear than white.
    ComPtr<wv::ICoreWebView2Controller2> newer_controller;
    if (SUCCEEDED(controller.As(&newer_controller))) {
      newer_controller->put_DefaultBackgroundColor(wv::Color{0, 0, 0, 0});
    } else {
      shared->log(
          "this runtime has no ICoreWebView2Controller2: the page's background stays white");
    }
  }

  EventRegistrationToken token{};
  const auto on_resource = bound<wv::ICoreWebView2WebResourceRequestedEventHandler>(
      shared, [](Shared& s, wv::ICoreWebView2*,
                 wv::ICoreWebView2WebResourceRequestedEventArgs* args) { return serve(s, args); });
  const auto on_message = bound<wv::ICoreWebView2WebMessageReceivedEventHandler>(
      shared,
      [](Shared& s, wv::ICoreWebView2*, wv::ICoreWebView2WebMessageReceivedEventArgs* args) {
        RuntimeText source;
        RuntimeText json;
        if (FAILED(args->get_Source(source.put()))) return S_OK;
        // Only our own pages speak to the program; a page of another origin (which could only
        // be there through a fault) is not heard.
        if (!page_path(source.utf8())) {
          s.log(fmt::format("a message from {} was ignored", excerpt(source.utf8())));
          return S_OK;
        }
        if (FAILED(args->get_WebMessageAsJson(json.put()))) return S_OK;
        if (s.hooks.message) s.hooks.message(json.utf8());
        return S_OK;
      });
  const auto on_navigation = bound<wv::ICoreWebView2NavigationStartingEventHandler>(
      shared,
      [](Shared& s, wv::ICoreWebView2*, wv::ICoreWebView2NavigationStartingEventArgs* args) {
        RuntimeText uri;
        args->get_Uri(uri.put());
        // The pages move only between our own files (a page file when the router's fetch
        // fails); a link elsewhere does not turn the window into a browser.
        if (!page_path(uri.utf8())) {
          args->put_Cancel(TRUE);
          s.log(fmt::format("a navigation to {} was refused", excerpt(uri.utf8())));
        } else if (!s.content_loading && s.hooks.new_document) {
          s.hooks.new_document();
        }
        return S_OK;
      });
  const auto on_content = bound<wv::ICoreWebView2ContentLoadingEventHandler>(
      shared, [](Shared& s, wv::ICoreWebView2*, wv::ICoreWebView2ContentLoadingEventArgs*) {
        if (s.hooks.new_document) s.hooks.new_document();
        return S_OK;
      });
  const auto on_navigated = bound<wv::ICoreWebView2NavigationCompletedEventHandler>(
      shared,
      [](Shared& s, wv::ICoreWebView2*, wv::ICoreWebView2NavigationCompletedEventArgs* args) {
        BOOL ok = FALSE;
        wv::WebErrorStatus status = wv::WebErrorStatus::Unknown;
        args->get_IsSuccess(&ok);
        if (!ok) args->get_WebErrorStatus(&status);
        if (s.hooks.navigated) s.hooks.navigated(ok != FALSE, static_cast<int>(status));
        return S_OK;
      });
  const auto on_new_window = bound<wv::ICoreWebView2NewWindowRequestedEventHandler>(
      shared,
      [](Shared& s, wv::ICoreWebView2*, wv::ICoreWebView2NewWindowRequestedEventArgs* args) {
        // Handled without a window given: none opens.
        args->put_Handled(TRUE);
        RuntimeText uri;
        args->get_Uri(uri.put());
        s.log(fmt::format("a new window for {} was refused", excerpt(uri.utf8())));
        return S_OK;
      });
  const auto on_full_screen = bound<wv::ICoreWebView2ContainsFullScreenElementChangedEventHandler>(
      shared, [](Shared& s, wv::ICoreWebView2* sender, IUnknown*) {
        BOOL on = FALSE;
        if (SUCCEEDED(sender->get_ContainsFullScreenElement(&on)) && s.hooks.full_screen) {
          s.hooks.full_screen(on != FALSE);
        }
        return S_OK;
      });
  const auto on_process_failed = bound<wv::ICoreWebView2ProcessFailedEventHandler>(
      shared, [](Shared& s, wv::ICoreWebView2*, wv::ICoreWebView2ProcessFailedEventArgs* args) {
        wv::ProcessFailedKind kind = wv::ProcessFailedKind::UnknownProcessExited;
        args->get_ProcessFailedKind(&kind);
        if (s.hooks.process_failed) s.hooks.process_failed(kind);
        return S_OK;
      });
  const std::pair<HRESULT, std::string_view> wired[] = {
      {view->add_WebResourceRequested(on_resource.Get(), &token), "add_WebResourceRequested"},
      {view->add_WebMessageReceived(on_message.Get(), &token), "add_WebMessageReceived"},
      {view->add_NavigationStarting(on_navigation.Get(), &token), "add_NavigationStarting"},
      {view->add_NavigationCompleted(on_navigated.Get(), &token), "add_NavigationCompleted"},
      {view->add_NewWindowRequested(on_new_window.Get(), &token), "add_NewWindowRequested"},
      {view->add_ContainsFullScreenElementChanged(on_full_screen.Get(), &token),
       "add_ContainsFullScreenElementChanged"},
      {view->add_ProcessFailed(on_process_failed.Get(), &token), "add_ProcessFailed"},
      {view->AddWebResourceRequestedFilter(core::win::wide(std::string(kPageOrigin) + "*").c_str(),
                                           wv::WebResourceContext::All),
       "AddWebResourceRequestedFilter"},
  };
  for (const auto& [code, call] : wired) {
    if (auto done = check(code, call); !done) return std::unexpected(done.error());
  }
  // Until the new document starts, the old one still runs and may still ask: only the
  // document's start tells whose a request is. Without it the page still shows, its documents
  // counted from their navigations' start.
  if (const HRESULT code = view->add_ContentLoading(on_content.Get(), &token); SUCCEEDED(code)) {
    shared->content_loading = true;
  } else {
    shared->log(fmt::format(
        "{}: each new document is counted from its navigation's start, so a late answer to the "
        "one before may reach it",
        failed("add_ContentLoading", code)));
  }
  page->set_bounds(client);
  page->set_visible(true);
  return page;
}

ShellResult<void> PageView::add_script(const std::string& script,
                                       std::function<void(HRESULT)> done) {
  const auto added =
      wv::make_handler<wv::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          [weak = std::weak_ptr(shared_), done = std::move(done)](HRESULT code, LPCWSTR) {
            if (weak.lock()) done(code);
            return S_OK;
          });
  const HRESULT code =
      view_->AddScriptToExecuteOnDocumentCreated(core::win::wide(script).c_str(), added.Get());
  if (FAILED(code)) return std::unexpected(failed("AddScriptToExecuteOnDocumentCreated", code));
  return {};
}

ShellResult<void> PageView::navigate(const std::string& page) {
  const HRESULT code = view_->Navigate(core::win::wide(std::string(kPageOrigin) + page).c_str());
  if (FAILED(code)) return std::unexpected(failed("Navigate", code));
  return {};
}

bool PageView::post(std::string_view json) {
  return SUCCEEDED(view_->PostWebMessageAsJson(core::win::wide(json).c_str()));
}

void PageView::set_bounds(RECT client) {
  controller_->put_Bounds(client);
}

void PageView::set_visible(bool visible) {
  controller_->put_IsVisible(visible ? TRUE : FALSE);
}

void PageView::parent_moved() {
  controller_->NotifyParentWindowPositionChanged();
}

void PageView::take_focus() {
  controller_->MoveFocus(wv::MoveFocusReason::Programmatic);
}

}  // namespace qx::platform
