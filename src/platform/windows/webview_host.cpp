/*
 * Builds each window's web view in steps and keeps it alive: one shared environment first, then
 * per window a controller, the page script and the navigation, each step guarded by a timer from
 * UiTimers. Every callback holds only a weak pointer to the host, plus the window's label and an
 * attempt number. A callback whose host is gone, whose label finds no open slot, or whose number
 * no longer matches does nothing; a controller that arrives that way is closed. When a runtime
 * process fails, the window's view, or the whole environment, is made again after a delay, within
 * a limit. A single window's failure goes through lose(); the environment's goes through
 * give_up(). For windows the user sees or awaits, hooks_.lost_in_sight is called.
 */
#include "platform/windows/webview_host.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/windows_support.h"
#include "platform/windows/webview2_handler.h"

namespace qx::platform {

namespace wv = webview2;

// One window's state, held by slots_ for the host's life. Callbacks find it again by label, never
// through a stored pointer.
struct WebViewHost::Slot {
  explicit Slot(WindowSpec s) : spec(std::move(s)) {}

  const WindowSpec spec;
  // Declared before the view: the view's controller closes before its parent window goes.
  std::unique_ptr<PageWindow> window;
  std::unique_ptr<PageView> view;
  // The window's page is on the way: the window is there for the program.
  bool ready = false;
  // Set once the first navigation is under way, whether or not the window was shown. It keeps
  // show_first from running again after a rebuild, and in_sight reads it.
  bool shown = false;
  // Closed by the program, or lost to a failure: never made again.
  bool closed = false;
  // The detail given to lose(); unavailable() reports it for this window.
  std::optional<std::string> lost;
  // Callbacks of an earlier attempt at the view find another number here and are dropped.
  std::uint64_t attempt = 0;
  // The number of the document in the view (page()).
  std::uint64_t page = 0;
  // The document in the view has sent a request.
  bool heard = false;
  // Rebuilds in a row, compared with rebuild_limit. Reset to 0 when the page sends its first
  // request.
  int rebuilds = 0;
  // Timer ids, 0 when none is running; cancel_timers cancels them and sets them back to 0.
  UiTimers::Id step_timer = 0;
  UiTimers::Id silence_timer = 0;
  UiTimers::Id rebuild_timer = 0;
};

namespace {

// The process's name for the log lines of on_process_failed; any kind not listed is called
// "helper".
std::string_view process_name(wv::ProcessFailedKind kind) {
  switch (kind) {
    case wv::ProcessFailedKind::BrowserProcessExited:
      return "browser";
    case wv::ProcessFailedKind::RenderProcessExited:
      return "page (renderer)";
    case wv::ProcessFailedKind::RenderProcessUnresponsive:
      return "unresponsive page (renderer)";
    case wv::ProcessFailedKind::FrameRenderProcessExited:
      return "frame renderer";
    case wv::ProcessFailedKind::GpuProcessExited:
      return "GPU";
    default:
      return "helper";
  }
}

}  // namespace

// The constructor is private and every callback takes weak_from_this(), so the host must be owned
// by a shared_ptr from the start.
std::shared_ptr<WebViewHost> WebViewHost::create(std::vector<WindowSpec> specs,
                                                 WebViewOptions options, Hooks hooks,
                                                 UiTimers& timers) {
  return std::shared_ptr<WebViewHost>(
      new WebViewHost(std::move(specs), std::move(options), std::move(hooks), timers));
}

WebViewHost::WebViewHost(std::vector<WindowSpec> specs, WebViewOptions options, Hooks hooks,
                         UiTimers& timers)
    : options_(std::move(options)), hooks_(std::move(hooks)), timers_(timers) {
  // Slots keep the order of specs; with two specs of the same label, find returns the first.
  for (WindowSpec& spec : specs)
    slots_.push_back(std::make_unique<Slot>(std::move(spec)));
}

// close() releases every view and window and cancels the timers before the members are destroyed.
WebViewHost::~WebViewHost() {
  close();
}

void WebViewHost::log(std::string_view line) const {
  if (options_.log) options_.log(line);
}

// Linear search by label; null when no slot has it.
WebViewHost::Slot* WebViewHost::find(std::string_view label) {
  const auto it =
      std::ranges::find_if(slots_, [&](const auto& s) { return s->spec.label == label; });
  return it == slots_.end() ? nullptr : it->get();
}

const WebViewHost::Slot* WebViewHost::find(std::string_view label) const {
  return const_cast<WebViewHost*>(this)->find(label);
}

void WebViewHost::start() {
  start_environment();
}

// Made again by remake_environment after a browser process failed, so stale answers of an earlier
// attempt must be told apart.
void WebViewHost::start_environment() {
  if (closed_) return;
  auto runtime = wv::find_runtime(options_.runtime);
  // No runtime found: no_runtime is true, and at the start (no remake yet) environment_failed
  // gives up at once.
  if (!runtime) return environment_failed(true, runtime.error().text);
  // Both the timer and the completion handler capture this number; any later attempt or a time-out
  // changes it.
  const std::uint64_t attempt = ++environment_attempt_;
  const std::weak_ptr<WebViewHost> weak = weak_from_this();
  environment_timer_ = timers_.start(options_.timings.step_timeout, [weak, attempt] {
    const auto host = weak.lock();
    if (!host || attempt != host->environment_attempt_) return;
    host->environment_timer_ = 0;
    ++host->environment_attempt_;  // a late answer is dropped
    host->environment_failed(false,
                             fmt::format("the web-view environment was not made within {} ms",
                                         host->options_.timings.step_timeout.count()));
  });
  // The handler holds only a weak pointer, so an answer that comes after the host is gone is
  // ignored.
  const auto done =
      wv::make_handler<wv::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          [weak, attempt](HRESULT code, wv::ICoreWebView2Environment* environment) {
            if (const auto host = weak.lock()) host->environment_done(attempt, code, environment);
            return S_OK;
          });
  const std::wstring data = options_.user_data_folder.wstring();
  // On an immediate error no callback comes, so the time-out just started is cancelled here.
  if (auto started = wv::start_environment(*runtime, data, done.Get()); !started) {
    timers_.cancel(std::exchange(environment_timer_, 0));
    return environment_failed(false, started.error().text);
  }
  log(fmt::format("windows: starting the web-view runtime from {}{} ({})", runtime->source,
                  runtime->version ? ", version " + runtime->version->text() : std::string(),
                  core::win::narrow(runtime->dll)));
}

void WebViewHost::environment_done(std::uint64_t attempt, HRESULT code,
                                   wv::ICoreWebView2Environment* environment) {
  // A late answer, after a time-out or a newer attempt, is dropped.
  if (closed_ || attempt != environment_attempt_) return;
  timers_.cancel(std::exchange(environment_timer_, 0));
  // A success code with a null environment is reported as E_POINTER.
  if (FAILED(code) || !environment) {
    return environment_failed(false,
                              fmt::format("the web-view environment failed ({})",
                                          wv::hresult_text(FAILED(code) ? code : E_POINTER)));
  }
  environment_ = environment;
  // The environment is there again, so a later browser failure counts its remakes from 0.
  environment_remakes_ = 0;
  // Each slot not closed or lost gets a view. On a remake, existing windows are kept and only
  // their views are made.
  for (const auto& slot : slots_) {
    if (!slot->closed) make_view(*slot);
  }
}

void WebViewHost::make_view(Slot& slot) {
  const std::string label = slot.spec.label;
  // The window is made once and kept across rebuilds; only the view is made again.
  if (!slot.window) {
    PageWindowEvents events;
    const std::weak_ptr<WebViewHost> weak = weak_from_this();
    // Wraps an action so that it runs only while the host lives and a slot with this label exists,
    // looked up at each event.
    const auto with_slot = [weak, label](auto act) {
      return [weak, label, act](auto... args) {
        if (const auto host = weak.lock()) {
          if (Slot* s = host->find(label)) act(*host, *s, args...);
        }
      };
    };
    // Close requests before the page is on the way are ignored.
    events.close_requested = with_slot([](WebViewHost& host, Slot& s) {
      if (s.ready && host.hooks_.close_requested) host.hooks_.close_requested(s.spec.label);
    });
    events.resized = with_slot([](WebViewHost&, Slot& s, RECT client) {
      if (s.view) s.view->set_bounds(client);
    });
    events.moved = with_slot([](WebViewHost&, Slot& s) {
      if (s.view) s.view->parent_moved();
    });
    events.focused = with_slot([](WebViewHost&, Slot& s) {
      if (s.view) s.view->take_focus();
    });
    // If the window cannot be made, the slot is lost and no controller is asked for.
    auto made = PageWindow::create(slot.spec, std::move(events));
    if (!made) return lose(slot, made.error());
    slot.window = std::move(*made);
  }
  // A new number, so callbacks and timers of the previous attempt at this view find a different
  // one and are dropped.
  const std::uint64_t attempt = ++slot.attempt;
  const std::weak_ptr<WebViewHost> weak = weak_from_this();
  slot.step_timer = timers_.start(options_.timings.step_timeout, [weak, label, attempt] {
    if (const auto host = weak.lock()) host->step_timed_out(label, attempt, "its controller");
  });
  // With the host gone, a controller that still arrives is closed so its web view does not linger.
  const auto done = wv::make_handler<wv::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [weak, label, attempt](HRESULT code, wv::ICoreWebView2Controller* controller) {
        const auto host = weak.lock();
        if (host) {
          host->controller_done(label, attempt, code, controller);
        } else if (controller) {
          controller->Close();
        }
        return S_OK;
      });
  const HRESULT code =
      environment_->CreateCoreWebView2Controller(slot.window->handle(), done.Get());
  // lose() also cancels the step timer just started.
  if (FAILED(code)) {
    lose(slot, fmt::format("its web view could not be started ({})", wv::hresult_text(code)));
  }
}

void WebViewHost::controller_done(const std::string& label, std::uint64_t attempt, HRESULT code,
                                  wv::ICoreWebView2Controller* controller) {
  Slot* slot = find(label);
  // The attempt check drops a controller that arrives after its step timed out or after a newer
  // attempt began.
  if (closed_ || !slot || slot->closed || attempt != slot->attempt) {
    // An answer that came too late: its web view is not wanted.
    if (controller) controller->Close();
    return;
  }
  timers_.cancel(std::exchange(slot->step_timer, 0));
  // A success code with a null controller is reported as E_POINTER.
  if (FAILED(code) || !controller) {
    return lose(*slot, fmt::format("its web view failed ({})",
                                   wv::hresult_text(FAILED(code) ? code : E_POINTER)));
  }
  auto view = PageView::attach(environment_, controller, slot->spec, slot->window->client(),
                               view_hooks(label));
  // No PageView owns the controller when attach fails, so it is closed here.
  if (!view) {
    controller->Close();
    return lose(*slot, view.error());
  }
  slot->view = std::move(*view);
  // A new document number: post() then refuses answers addressed to the one before, and the
  // silence timer is reset.
  ++slot->page;
  slot->heard = false;
  const std::weak_ptr<WebViewHost> weak = weak_from_this();
  // The same attempt number is kept, so this timer and script_done belong to this controller.
  slot->step_timer = timers_.start(options_.timings.step_timeout, [weak, label, attempt] {
    if (const auto host = weak.lock()) host->step_timed_out(label, attempt, "its page script");
  });
  // Without a page_script hook, an empty script is added.
  const std::string script = hooks_.page_script ? hooks_.page_script(label) : std::string();
  auto added = slot->view->add_script(script, [weak, label, attempt](HRESULT result) {
    if (const auto host = weak.lock()) host->script_done(label, attempt, result);
  });
  if (!added) lose(*slot, added.error());
}

void WebViewHost::script_done(const std::string& label, std::uint64_t attempt, HRESULT code) {
  Slot* slot = find(label);
  if (closed_ || !slot || slot->closed || attempt != slot->attempt) return;
  timers_.cancel(std::exchange(slot->step_timer, 0));
  if (FAILED(code)) {
    return lose(*slot, fmt::format("its page script was refused ({})", wv::hresult_text(code)));
  }
  // Navigation starts only after the script is accepted, so the page's first document already has
  // the page API.
  if (auto opened = slot->view->navigate(slot->spec.page); !opened) {
    return lose(*slot, opened.error());
  }
  // From here window() returns the window and close requests reach the hook.
  slot->ready = true;
  if (!slot->shown && slot->spec.visible) slot->window->show_first();
  slot->shown = true;
}

void WebViewHost::step_timed_out(const std::string& label, std::uint64_t attempt,
                                 std::string_view step) {
  Slot* slot = find(label);
  if (closed_ || !slot || slot->closed || attempt != slot->attempt) return;
  // The timer has fired, so its id is only cleared, not cancelled.
  slot->step_timer = 0;
  ++slot->attempt;  // a late answer is dropped
  lose(*slot,
       fmt::format("{} was not made within {} ms", step, options_.timings.step_timeout.count()));
}

// Every hook captures a weak pointer and the label, never the slot, since a rebuild replaces the
// view and destroy or lose clears the slot.
PageViewHooks WebViewHost::view_hooks(const std::string& label) {
  const std::weak_ptr<WebViewHost> weak = weak_from_this();
  PageViewHooks hooks;
  hooks.serve = hooks_.serve;
  hooks.log = options_.log;
  hooks.message = [weak, label](std::string json) {
    if (const auto host = weak.lock()) host->on_message(label, std::move(json));
  };
  hooks.new_document = [weak, label] {
    const auto host = weak.lock();
    Slot* slot = host ? host->find(label) : nullptr;
    if (!slot) return;
    // It numbers its requests from 1 again, so an answer to the one before must not reach it;
    // and what the one before asked says nothing of whether the page API reached this one.
    ++slot->page;
    slot->heard = false;
  };
  hooks.navigated = [weak, label](bool ok, int web_error) {
    if (const auto host = weak.lock()) host->on_navigated(label, ok, web_error);
  };
  hooks.full_screen = [weak, label](bool on) {
    const auto host = weak.lock();
    Slot* slot = host ? host->find(label) : nullptr;
    if (slot && slot->window) slot->window->set_full_screen(on);
  };
  hooks.process_failed = [weak, label](wv::ProcessFailedKind kind) {
    if (const auto host = weak.lock()) host->on_process_failed(label, kind);
  };
  return hooks;
}

// Requests before the window is ready, or after it was closed, are dropped.
void WebViewHost::on_message(const std::string& label, std::string json) {
  Slot* slot = find(label);
  if (!slot || !slot->ready) return;
  // The first request proves the page API arrived: the run of rebuilds ends and the silence watch
  // stops.
  if (!slot->heard) {
    slot->heard = true;
    slot->rebuilds = 0;
    timers_.cancel(std::exchange(slot->silence_timer, 0));
  }
  if (hooks_.message) hooks_.message(label, std::move(json));
}

void WebViewHost::on_navigated(const std::string& label, bool ok, int web_error) {
  Slot* slot = find(label);
  if (!slot || !slot->view) return;
  // A failed load is only logged; the view is neither rebuilt nor lost.
  if (!ok) {
    log(fmt::format("window {}: its page did not load (web error status {})", label, web_error));
    return;
  }
  // A page that has already spoken is not watched again.
  if (slot->heard) return;
  // The page API script makes the pages ask at once (settings, status): a page that stays
  // silent could not reach it.
  timers_.cancel(slot->silence_timer);
  const std::weak_ptr<WebViewHost> weak = weak_from_this();
  // Captured so that a timer started for an earlier document finds another number and does
  // nothing.
  const std::uint64_t page = slot->page;
  slot->silence_timer = timers_.start(options_.timings.page_silence, [weak, label, page] {
    const auto host = weak.lock();
    Slot* s = host ? host->find(label) : nullptr;
    if (!s || s->page != page) return;
    s->silence_timer = 0;
    if (!s->heard) {
      host->log(
          fmt::format("window {}: its page sent no request within {} ms of loading: the "
                      "page API did not reach it",
                      label, host->options_.timings.page_silence.count()));
    }
  });
}

void WebViewHost::on_process_failed(const std::string& label, wv::ProcessFailedKind kind) {
  Slot* slot = find(label);
  if (closed_ || !slot || slot->closed) return;
  // Only the browser and page renderer cases lead to a rebuild; the remaining kinds are only
  // logged.
  const bool browser = kind == wv::ProcessFailedKind::BrowserProcessExited;
  const bool page = kind == wv::ProcessFailedKind::RenderProcessExited ||
                    kind == wv::ProcessFailedKind::RenderProcessUnresponsive;
  if (!browser && !page) {
    // The runtime starts these again by itself.
    log(fmt::format("window {}: the runtime's {} process failed ({})", label, process_name(kind),
                    static_cast<int>(kind)));
    return;
  }
  log(fmt::format("window {}: the runtime's {} process failed ({}); {} again in {} ms", label,
                  process_name(kind), static_cast<int>(kind),
                  browser ? "every window is made" : "the window is made",
                  options_.timings.rebuild_delay.count()));
  const std::weak_ptr<WebViewHost> weak = weak_from_this();
  if (browser) {
    // Every web view of the environment went with its browser process; each reports it.
    if (environment_rebuild_ == 0) {
      environment_rebuild_ = timers_.start(options_.timings.rebuild_delay, [weak] {
        if (const auto host = weak.lock()) host->rebuild_environment();
      });
    }
    return;
  }
  // Repeated reports for this window while a rebuild is pending start no second timer.
  if (slot->rebuild_timer == 0) {
    slot->rebuild_timer = timers_.start(options_.timings.rebuild_delay, [weak, label] {
      if (const auto host = weak.lock()) host->rebuild(label);
    });
  }
}

void WebViewHost::rebuild(const std::string& label) {
  Slot* slot = find(label);
  if (closed_ || !slot || slot->closed) return;
  // The timer has fired, so its id is only cleared.
  slot->rebuild_timer = 0;
  // With rebuild_limit 3, the fourth rebuild in a row makes rebuilds 4, and the window is lost:
  // "failed 4 times in a row".
  if (++slot->rebuilds > options_.timings.rebuild_limit) {
    return lose(*slot, fmt::format("its page's process failed {} times in a row",
                                   options_.timings.rebuild_limit + 1));
  }
  timers_.cancel(std::exchange(slot->step_timer, 0));
  timers_.cancel(std::exchange(slot->silence_timer, 0));
  // The window is kept; make_view gives it a new attempt number and controller.
  slot->view.reset();
  make_view(*slot);
}

void WebViewHost::rebuild_environment() {
  environment_rebuild_ = 0;
  if (closed_) return;
  for (const auto& slot : slots_) {
    if (slot->closed) continue;
    // Timers, views and attempt numbers are reset, so callbacks of the dead environment's
    // controllers are dropped; rebuilds shares the per-window limit.
    cancel_timers(*slot);
    slot->view.reset();
    ++slot->attempt;
    if (++slot->rebuilds > options_.timings.rebuild_limit) {
      lose(*slot, fmt::format("the runtime's processes failed {} times in a row",
                              options_.timings.rebuild_limit + 1));
    }
  }
  remake_environment();
}

// Also reached from the retry timer of environment_failed, whose id it clears.
void WebViewHost::remake_environment() {
  environment_rebuild_ = 0;
  if (closed_) return;
  // Counted before starting, so a failure in start_environment sees a non-zero count and is tried
  // again rather than given up.
  ++environment_remakes_;
  environment_.Reset();
  start_environment();
}

// The pause doubles with each attempt. With rebuild_delay 1000 ms and environment_remakes 4,
// failures after remakes 1, 2 and 3 wait 2000, 4000 and 8000 ms; a failure after the fourth gives
// up. A failure at the start (0) gives up at once.
void WebViewHost::environment_failed(bool no_runtime, std::string detail) {
  const int made = environment_remakes_;
  if (made == 0 || made >= options_.timings.environment_remakes) {
    return give_up(no_runtime, std::move(detail));
  }
  const auto pause = options_.timings.rebuild_delay * (1 << made);
  log(
      fmt::format("windows: the web-view environment could not be made again ({}); trying again "
                  "in {} ms",
                  detail, pause.count()));
  const std::weak_ptr<WebViewHost> weak = weak_from_this();
  environment_rebuild_ = timers_.start(pause, [weak] {
    if (const auto host = weak.lock()) host->remake_environment();
  });
}

// Only the slot's timers; the environment's timers are cancelled by close() or replaced by their
// own paths.
void WebViewHost::cancel_timers(Slot& slot) {
  timers_.cancel(std::exchange(slot.step_timer, 0));
  timers_.cancel(std::exchange(slot.silence_timer, 0));
  timers_.cancel(std::exchange(slot.rebuild_timer, 0));
}

// The window is visible now, or it is meant to show at the start and has not been shown yet.
bool WebViewHost::in_sight(const Slot& slot) const {
  if (slot.window && slot.window->visible()) return true;
  return slot.spec.visible && !slot.shown;
}

void WebViewHost::tell_lost(const std::vector<std::string>& labels) {
  if (!hooks_.lost_in_sight) return;
  for (const std::string& label : labels)
    hooks_.lost_in_sight(label);
}

// The window cannot be made again: it is closed for good, and unavailable() reports the detail.
void WebViewHost::lose(Slot& slot, std::string detail) {
  log(fmt::format("window {}: it cannot be shown: {}", slot.spec.label, detail));
  // Read before the window is released, since in_sight asks the window whether it is visible.
  const bool seen = in_sight(slot);
  cancel_timers(slot);
  ++slot.attempt;
  slot.closed = true;
  slot.ready = false;
  slot.lost = std::move(detail);
  // The view goes before its window, so the controller closes while its parent window still
  // exists.
  slot.view.reset();
  slot.window.reset();
  if (seen) tell_lost({slot.spec.label});
}

// unavailable_ set here makes unavailable() report this detail for every label, lost or not.
void WebViewHost::give_up(bool no_runtime, std::string detail) {
  log(fmt::format("windows: no window can be shown: {}", detail));
  unavailable_ = WindowsUnavailable{no_runtime, std::move(detail)};
  environment_.Reset();
  std::vector<std::string> seen;
  for (const auto& slot : slots_) {
    // Windows already closed or lost are left out: they were reported, or closed by the program.
    if (!slot->closed && in_sight(*slot)) seen.push_back(slot->spec.label);
    cancel_timers(*slot);
    ++slot->attempt;
    slot->closed = true;
    slot->ready = false;
    slot->view.reset();
    slot->window.reset();
  }
  // The hook is called only after every slot has been cleared, so it sees no half-torn window.
  tell_lost(seen);
}

PageWindow* WebViewHost::window(std::string_view label) {
  Slot* slot = find(label);
  // Null while the window is being made, and after it was closed or lost.
  return slot && slot->ready && !slot->closed ? slot->window.get() : nullptr;
}

std::optional<std::uint64_t> WebViewHost::page(std::string_view label) const {
  const Slot* slot = find(label);
  // None while there is no view, including during a rebuild.
  if (!slot || !slot->view || slot->closed) return std::nullopt;
  return slot->page;
}

bool WebViewHost::post(std::string_view label, std::string_view json,
                       std::optional<std::uint64_t> page) {
  Slot* slot = find(label);
  // When a page number is given, a message for an earlier document is refused, not delivered to
  // the new one.
  if (!slot || !slot->view || slot->closed || (page && *page != slot->page)) return false;
  return slot->view->post(json);
}

// Marked closed and numbered anew at once, so pending callbacks and timers for this window do
// nothing from now on.
void WebViewHost::destroy(std::string_view label) {
  Slot* slot = find(label);
  if (!slot || slot->closed) return;
  slot->closed = true;
  slot->ready = false;
  ++slot->attempt;
  cancel_timers(*slot);
  if (slot->window) slot->window->hide();
  // Not inside the handler of the page's own request: the runtime's objects go afterwards.
  const std::weak_ptr<WebViewHost> weak = weak_from_this();
  // Finds the slot again by label when it runs; the host may be gone by then.
  const auto gone = [weak, label = std::string(label)] {
    const auto host = weak.lock();
    if (Slot* s = host ? host->find(label) : nullptr) {
      s->view.reset();
      s->window.reset();
    }
  };
  // Without a post hook, the view and window are released at once.
  if (hooks_.post) {
    hooks_.post(gone);
  } else {
    gone();
  }
}

// The host-wide failure comes first; a window closed by destroy() has no lost detail and gets
// none.
std::optional<WindowsUnavailable> WebViewHost::unavailable(std::string_view label) const {
  if (unavailable_) return unavailable_;
  const Slot* slot = find(label);
  if (slot && slot->lost) return WindowsUnavailable{false, *slot->lost};
  return std::nullopt;
}

// Runs once; the destructor calls it too. The environment is released after every view.
void WebViewHost::close() {
  if (closed_) return;
  closed_ = true;
  timers_.cancel(std::exchange(environment_timer_, 0));
  timers_.cancel(std::exchange(environment_rebuild_, 0));
  for (const auto& slot : slots_) {
    cancel_timers(*slot);
    slot->ready = false;
    slot->view.reset();
    slot->window.reset();
  }
  environment_.Reset();
}

}  // namespace qx::platform
