#pragma once

// The pages' windows and their web views over their whole life: made one step at a time (the
// runtime's environment, then each window's controller, then its page script, then its page),
// each step with a time-out, since a runtime that never answers must not leave the program
// waiting; rebuilt when a process of the runtime fails; closed before the loop ends. A window
// counts as there once its page is on the way, and until it is closed or lost. Made and used
// on the user-interface thread only.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell_api.h"
#include "platform/windows/page_view.h"
#include "platform/windows/page_window.h"
#include "platform/windows/ui_timers.h"
#include "platform/windows/webview2_runtime.h"

namespace qx::platform {

struct WebViewTimings {
  // Each step of making a web view (the environment, a controller, the page script) that has
  // not answered by then has failed.
  std::chrono::milliseconds step_timeout{30000};
  // The pause before a web view whose process failed is made again: the runtime cleans up.
  std::chrono::milliseconds rebuild_delay{1000};
  // A page that has not sent its first request this long after it loaded is logged: its API
  // is missing or blocked.
  std::chrono::milliseconds page_silence{15000};
  // Rebuilds of one window in a row, without its page speaking in between, before it is given
  // up.
  int rebuild_limit = 3;
  // Attempts at making the environment again after its browser process failed, the pause
  // before each twice the one before (from rebuild_delay), before every window is given up: a
  // runtime that is being updated or cleaned up refuses for a moment.
  int environment_remakes = 4;
};

struct WebViewOptions {
  WebViewTimings timings;
  // Where the runtime keeps the pages' data (storage, caches): the program's configuration
  // folder, not beside the executable, which may not be writable.
  std::filesystem::path user_data_folder;
  webview2::RuntimeSearch runtime;
  // The log file the user is pointed to when no window can be shown.
  std::filesystem::path log_file;
  // Where the windows' lines of the log go; dropped when empty.
  std::function<void(std::string_view line)> log;
};

// Why no window can be shown: no runtime, or making the windows failed; detail says how.
struct WindowsUnavailable {
  bool no_runtime = false;
  std::string detail;
};

class WebViewHost : public std::enable_shared_from_this<WebViewHost> {
 public:
  struct Hooks {
    std::function<std::optional<PageAsset>(std::string_view path)> serve;
    // The page API script for the window labelled label.
    std::function<std::string(const std::string& label)> page_script;
    // A request (JSON text) of the page of window label, from our origin.
    std::function<void(const std::string& label, std::string request_json)> message;
    // The user or the system asks window label to close.
    std::function<void(const std::string& label)> close_requested;
    // Window label, which the user sees or waits to see (it is shown at the start), can no
    // longer be shown: the user must be told why.
    std::function<void(const std::string& label)> lost_in_sight;
    // Runs a task later on the user-interface thread.
    std::function<void(std::function<void()> task)> post;
  };

  static std::shared_ptr<WebViewHost> create(std::vector<WindowSpec> specs, WebViewOptions options,
                                             Hooks hooks, UiTimers& timers);
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;
  ~WebViewHost();

  // Finds the runtime and starts making every window; returns at once.
  void start();
  // The window labelled label while it is there; null while it is made, once it was closed or
  // lost.
  PageWindow* window(std::string_view label);
  // The number of the document now in window label, for answers that must reach only the
  // document that asked: a new one when the runtime starts the content of a navigation of its
  // page (when the navigation starts, on a runtime that does not say), and for each rebuilt
  // view; none without a page.
  std::optional<std::uint64_t> page(std::string_view label) const;
  // A message (JSON text) to the page of window label, if it is still page (any page when
  // none is given); false when it cannot be delivered.
  bool post(std::string_view label, std::string_view json,
            std::optional<std::uint64_t> page = std::nullopt);
  // Closes window label for good: hidden now, its web view and window go once the current
  // handler has returned.
  void destroy(std::string_view label);
  // Why window label cannot be shown, when it was lost or never made; none while it is there
  // or still being made.
  std::optional<WindowsUnavailable> unavailable(std::string_view label) const;
  // Closes every web view (the runtime's processes end) and window.
  void close();

  struct Slot;

 private:
  WebViewHost(std::vector<WindowSpec> specs, WebViewOptions options, Hooks hooks, UiTimers& timers);

  void log(std::string_view line) const;
  Slot* find(std::string_view label);
  const Slot* find(std::string_view label) const;
  void start_environment();
  void environment_done(std::uint64_t attempt, HRESULT code,
                        webview2::ICoreWebView2Environment* environment);
  void make_view(Slot& slot);
  void controller_done(const std::string& label, std::uint64_t attempt, HRESULT code,
                       webview2::ICoreWebView2Controller* controller);
  void script_done(const std::string& label, std::uint64_t attempt, HRESULT code);
  void step_timed_out(const std::string& label, std::uint64_t attempt, std::string_view step);
  PageViewHooks view_hooks(const std::string& label);
  void on_message(const std::string& label, std::string json);
  void on_navigated(const std::string& label, bool ok, int web_error);
  void on_process_failed(const std::string& label, webview2::ProcessFailedKind kind);
  void rebuild(const std::string& label);
  void rebuild_environment();
  void remake_environment();
  // The environment could not be made: tried again while it is being made again after a
  // failure, else given up.
  void environment_failed(bool no_runtime, std::string detail);
  // Whether the user sees the slot's window or waits for it to show.
  bool in_sight(const Slot& slot) const;
  void tell_lost(const std::vector<std::string>& labels);
  // A failure of one window: it is lost, the others go on.
  void lose(Slot& slot, std::string detail);
  // A failure of the environment: every window is lost.
  void give_up(bool no_runtime, std::string detail);
  void cancel_timers(Slot& slot);

  WebViewOptions options_;
  Hooks hooks_;
  UiTimers& timers_;
  std::vector<std::unique_ptr<Slot>> slots_;
  Microsoft::WRL::ComPtr<webview2::ICoreWebView2Environment> environment_;
  std::uint64_t environment_attempt_ = 0;
  UiTimers::Id environment_timer_ = 0;
  UiTimers::Id environment_rebuild_ = 0;
  // Attempts at making the environment since its browser process failed; 0 at the start and
  // once one succeeded.
  int environment_remakes_ = 0;
  std::optional<WindowsUnavailable> unavailable_;
  bool closed_ = false;
};

}  // namespace qx::platform
