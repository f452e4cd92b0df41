#pragma once

// The web view of one page window, wired as the program's pages need it: the embedded files
// served from a reserved https origin through the runtime's resource requests (never from the
// network), messages taken only from pages of that origin, navigation kept to it, new windows
// refused, the browser's own keys, menus, zoom and developer tools off, and what the page does
// to its window (full screen) or what befalls its process handed to the owner. Made and used on
// the user-interface thread only.

#include <windows.h>
// after windows.h
#include <wrl/client.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell_api.h"
#include "platform/windows/webview2_abi.h"

namespace qx::platform {

// Where the pages live: .invalid is reserved and never resolves, so nothing but our own
// handler can answer for it.
inline constexpr std::string_view kPageOrigin = "https://quorvex.invalid/";

// The path ("/shell.html") of a URI of the page origin, without its query or fragment; none
// for any other URI.
std::optional<std::string> page_path(std::string_view uri);

// What the view tells its owner, on the user-interface thread.
struct PageViewHooks {
  std::function<std::optional<PageAsset>(std::string_view path)> serve;
  // A message (JSON text) of a page of our origin; others are dropped before.
  std::function<void(std::string message_json)> message;
  std::function<void(bool on)> full_screen;
  std::function<void(webview2::ProcessFailedKind kind)> process_failed;
  // A new document of the page starts, the one before it gone: when the runtime starts the
  // content of a navigation of ours (ContentLoading), or, on a runtime that does not say when
  // that is, when the navigation starts.
  std::function<void()> new_document;
  // A navigation of ours ended (web_error is the runtime's status when it failed).
  std::function<void(bool ok, int web_error)> navigated;
  std::function<void(std::string_view line)> log;
};

class PageView {
 public:
  using Environment = Microsoft::WRL::ComPtr<webview2::ICoreWebView2Environment>;
  using Controller = Microsoft::WRL::ComPtr<webview2::ICoreWebView2Controller>;

  // Takes the new controller of spec's window: settings, handlers and the filter of the page
  // origin; the view fills client and is visible. An error names the call that failed.
  static ShellResult<std::unique_ptr<PageView>> attach(Environment environment,
                                                       Controller controller,
                                                       const WindowSpec& spec, RECT client,
                                                       PageViewHooks hooks);
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;
  // Closes the controller: the runtime lets go of the handlers and its processes for this view.
  ~PageView();

  // Adds the script to run in each new document before the page's own; done gets the
  // runtime's answer, later.
  ShellResult<void> add_script(const std::string& script, std::function<void(HRESULT)> done);
  // Opens the window's page.
  ShellResult<void> navigate(const std::string& page);
  // A message to the page (JSON text); false when the runtime refused it.
  bool post(std::string_view json);

  void set_bounds(RECT client);
  void set_visible(bool visible);
  void parent_moved();
  void take_focus();

  struct Shared;

 private:
  PageView(Controller controller, std::shared_ptr<Shared> shared);

  Controller controller_;
  Microsoft::WRL::ComPtr<webview2::ICoreWebView2> view_;
  // What the handlers reach; they hold it weakly, so that a call the runtime makes after the
  // view was closed finds nothing.
  std::shared_ptr<Shared> shared_;
};

}  // namespace qx::platform
