#pragma once

// What a page asks of a web-view shell and what the shell sends back, shared by every shell
// that shows the program's pages: the page-side API script, the reading of a page's request
// (the capability check, the own-window rule, malformed requests), the pool that hands page
// commands to the program, the gate that stops handing them over when the program ends, the
// reply and event messages, and the embedded files the pages load. A shell keeps only its
// transport: how a message reaches the native side and how a reply or event goes back.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell_api.h"

namespace qx::platform {

// How a shell carries the page API into its pages.
enum class PageTransport {
  // window.webkit.messageHandlers.qx.postMessage(text) returns a promise of the reply text;
  // events are run as a script calling window.__QX_SHELL_DISPATCH__(name, payload).
  WebKitMessageHandler,
  // window.chrome.webview.postMessage(object) with a numeric "id"; the native side posts back
  // JSON messages: replies {"id":n,"ok":true,"value":...} / {"id":n,"ok":false,"error":"..."}
  // and events {"event":"name","payload":...}.
  WebViewMessages,
};

// The page-side API (window.__QX_SHELL__, __QX_SHELL_INTERNALS__, __QX_SHELL_DISPATCH__) for
// the window labelled label, injected before the page's own scripts run.
std::string page_api_script(std::string_view label, PageTransport transport);

// A reply as JSON text; with the request's id echoed when the request carried one.
std::string reply_json(const CommandOutcome& outcome,
                       std::optional<std::int64_t> id = std::nullopt);
// An event for one page: the script (WebKitMessageHandler) or the message (WebViewMessages).
// An empty payload is sent as null.
std::string event_script(std::string_view event, std::string_view payload_json);
std::string event_message_json(std::string_view event, std::string_view payload_json);

// What the bridge asks of the shell for a page's request; called on the thread that called
// handle() (the user-interface thread).
struct PageWindowOps {
  // "minimize", "close", "startDragging", "toggleMaximize", "unminimize", "show", "hide",
  // "setFocus" on the window labelled label (already checked: capability and own-window rule).
  std::function<ShellResult<void>(const std::string& label, const std::string& action)>
      window_action;
  // emitTo: the event to the page of one window; an error when there is no such window.
  std::function<ShellResult<void>(const std::string& label, std::string_view event,
                                  const std::string& payload_json)>
      deliver_event;
};

class PageBridge {
 public:
  explicit PageBridge(const ShellConfig& config);
  ~PageBridge();  // closes and joins the command pool
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // An embedded file for a request path ("/index.html"); HTML gets the script hashes in its
  // content-security policy. None: the shell answers not found.
  std::optional<PageAsset> serve(std::string_view path) const;
  // Whether the page of window hears events (the event service's listen is granted).
  bool may_listen(std::string_view window) const;

  // From run(): page commands are handed to on_command from now on (before, they fail as
  // unknown commands).
  void open(std::function<bool(CommandCall&)> on_command);
  // The shutdown gate: waits for calls being handed over; afterwards every command fails with
  // "the program is quitting". Called when run() ends (and when setup fails).
  void close();

  // One message of window's page, as JSON text. answer receives the reply JSON text exactly
  // once: at once on the calling thread (window actions, emitTo, refusals, malformed requests)
  // or later from a pool thread (commands); the shell carries it to its user-interface thread.
  // Commands run on a pool of four threads, side by side, except the config's ordered_commands,
  // which are handed over one at a time in the order of their messages.
  void handle(const std::string& window, std::string_view request_json, const PageWindowOps& ops,
              std::function<void(std::string reply_json)> answer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::platform
