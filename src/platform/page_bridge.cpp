/*
 * Implements the shared half of a web-view shell. page_api_script builds the injected script from
 * one API template and one of two transports. handle() parses a page's JSON request and either
 * answers at once or turns it into a CommandCall posted to a thread pool, while reply_json,
 * event_script and event_message_json produce what goes back. Impl holds copies of the shell
 * config, the CommandGate that open() and close() switch, and a pool of four threads with a strand
 * on it for the ordered commands.
 */
#include "platform/page_bridge.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/command_gate.h"
#include "platform/shell_capability.h"

namespace qx::platform {
namespace {

// The page-side API, injected into our own pages before their scripts run. Every call is one
// request {kind, ...} whose reply is {"ok", "value"|"error"}; the transport, spliced in at
// __TRANSPORT__, defines send(request), a promise of that reply, and hands events to
// dispatch(name, payload).
constexpr std::string_view kPageApi = R"JS((function () {
  'use strict';
  var label = __LABEL__;
  var listeners = {};
  function dispatch(name, payload) {
    (listeners[name] || []).slice().forEach(function (h) {
      try { h({ event: name, payload: payload }); } catch (e) {}
    });
  }
  function settle(reply) {
    if (reply.ok) return reply.value;
    throw reply.error;
  }
__TRANSPORT__
  function win(target) {
    var w = { label: target };
    ['minimize', 'close', 'startDragging', 'toggleMaximize', 'unminimize', 'show', 'hide',
     'setFocus'].forEach(function (action) {
      w[action] = function () { return send({ kind: 'window', label: target, action: action }); };
    });
    return w;
  }
  var api = {
    invoke: function (command, args) {
      return send({ kind: 'command', name: command, args: args || {} });
    },
    event: {
      listen: function (name, h) {
        (listeners[name] = listeners[name] || []).push(h);
        return Promise.resolve(function () {
          listeners[name] = (listeners[name] || []).filter(function (x) { return x !== h; });
        });
      },
      emitTo: function (target, name, payload) {
        return send({ kind: 'emit', label: target, event: name,
                      payload: payload === undefined ? null : payload });
      }
    },
    window: {
      current: function () { return win(label); },
      get: function (target) { return win(target); }
    }
  };
  Object.defineProperty(window, '__QX_SHELL__', { value: api });
  Object.defineProperty(window, '__QX_SHELL_INTERNALS__', { value: { invoke: api.invoke } });
  Object.defineProperty(window, '__QX_SHELL_DISPATCH__', { value: dispatch });
})();)JS";

// A message handler whose postMessage answers with a promise of the reply text; events arrive
// as scripts calling __QX_SHELL_DISPATCH__.
constexpr std::string_view kWebKitTransport = R"JS(  var handler = window.webkit.messageHandlers.qx;
  function send(request) {
    return handler.postMessage(JSON.stringify(request)).then(function (text) {
      return settle(JSON.parse(text));
    });
  })JS";

// Requests carry a number that their reply echoes; replies and events come back as messages.
constexpr std::string_view kWebViewTransport = R"JS(  var webview = window.chrome.webview;
  var nextId = 1;
  var waiting = {};
  webview.addEventListener('message', function (e) {
    var message = e.data;
    if (typeof message === 'string') {
      try { message = JSON.parse(message); } catch (err) { return; }
    }
    if (!message || typeof message !== 'object') return;
    if (typeof message.id === 'number') {
      var pending = waiting[message.id];
      if (!pending) return;
      delete waiting[message.id];
      try { pending.resolve(settle(message)); } catch (failure) { pending.reject(failure); }
    } else if (typeof message.event === 'string') {
      dispatch(message.event, message.payload);
    }
  });
  function send(request) {
    return new Promise(function (resolve, reject) {
      request.id = nextId++;
      waiting[request.id] = { resolve: resolve, reject: reject };
      webview.postMessage(request);
    });
  })JS";

// Replies and events hold the user's texts as they stand; invalid UTF-8 must not stop them.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A payload as a JSON value: nothing but JSON ever reaches a page's script, and an empty or
// unreadable payload is null.
nlohmann::json payload_value(std::string_view payload_json) {
  // Parsing without exceptions marks bad input as discarded; empty text is bad input too, so both
  // become null.
  nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  return payload.is_discarded() ? nlohmann::json() : payload;
}

std::optional<std::string> text_field(const nlohmann::json& request, const char* key) {
  const auto it = request.find(key);
  // A field of another type counts as missing, so {"kind": 1} is read like a request with no kind.
  if (it == request.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The one error text for every request the bridge cannot read.
const std::string kMalformed = "malformed request";

}  // namespace

std::string page_api_script(std::string_view label, PageTransport transport) {
  // The transport is spliced in before the label, so the label's own text is never searched for
  // the transport marker. The label goes in as a JSON string, which the script reads as a string
  // literal. In the finished script, dispatch() walks a copy of the listener list, so a handler
  // that unlistens itself does not skip the next one. The three window globals are defined with a
  // value only, which leaves them non-writable.
  std::string source(kPageApi);
  const std::string_view carrier =
      transport == PageTransport::WebViewMessages ? kWebViewTransport : kWebKitTransport;
  source.replace(source.find("__TRANSPORT__"), std::string_view("__TRANSPORT__").size(), carrier);
  source.replace(source.find("__LABEL__"), std::string_view("__LABEL__").size(),
                 dump(nlohmann::json(std::string(label))));
  return source;
}

std::string reply_json(const CommandOutcome& outcome, std::optional<std::int64_t> id) {
  nlohmann::json reply;
  // An error becomes {"ok":false,"error":text}. A string or bool result becomes the value, and any
  // other result, such as an empty CommandReply, becomes null. With id 3 and error "x", the text
  // is {"error":"x","id":3,"ok":false}, with keys sorted as nlohmann::json's default object keeps
  // them.
  if (!outcome) {
    reply = {{"ok", false}, {"error", outcome.error()}};
  } else if (const auto* text = std::get_if<std::string>(&*outcome)) {
    reply = {{"ok", true}, {"value", *text}};
  } else if (const auto* flag = std::get_if<bool>(&*outcome)) {
    reply = {{"ok", true}, {"value", *flag}};
  } else {
    reply = {{"ok", true}, {"value", nullptr}};
  }
  if (id) reply["id"] = *id;
  return dump(reply);
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The leading check makes the script do nothing on a page where the API was never injected;
  // event name and payload are written as JSON literals, and an unreadable payload as null.
  return "window.__QX_SHELL_DISPATCH__ && window.__QX_SHELL_DISPATCH__(" +
         dump(nlohmann::json(std::string(event))) + ", " + dump(payload_value(payload_json)) + ");";
}

std::string event_message_json(std::string_view event, std::string_view payload_json) {
  // The WebViewMessages form of the same event: an object without an id, which the page's
  // transport routes to dispatch instead of to a waiting reply.
  return dump({{"event", std::string(event)}, {"payload", payload_value(payload_json)}});
}

struct PageBridge::Impl {
  // Copies what it needs from the config, so the bridge does not depend on the config outliving
  // it.
  explicit Impl(const ShellConfig& config)
      : capabilities(config.capabilities),
        assets(config.assets),
        script_hashes(config.script_hashes),
        ordered_commands(config.ordered_commands) {}

  std::vector<Capability> capabilities;
  AssetSource assets;
  std::vector<std::string> script_hashes;
  std::vector<std::string> ordered_commands;
  CommandGate gate;
  // Hand-overs of commands not in ordered_commands run here, up to four at once.
  boost::asio::thread_pool pool{4};
  // The commands that write the settings, one after another in the order they came.
  boost::asio::strand<boost::asio::thread_pool::executor_type> in_order{pool.get_executor()};

  bool is_ordered(std::string_view name) const {
    return std::ranges::find(ordered_commands, name) != ordered_commands.end();
  }
};

PageBridge::PageBridge(const ShellConfig& config) : impl_(std::make_unique<Impl>(config)) {}

PageBridge::~PageBridge() {
  // The gate is closed first, so tasks still queued fail their calls instead of reaching the
  // program. Then join waits for every task, each of which holds a raw pointer to Impl.
  close();
  impl_->pool.join();
}

std::optional<PageAsset> PageBridge::serve(std::string_view path) const {
  // Without an asset source, every path is not found.
  if (!impl_->assets) return std::nullopt;
  std::optional<PageAsset> asset = impl_->assets(path);
  // Only HTML bodies are rewritten, matched on a mime prefix so "text/html; charset=utf-8" counts
  // as well.
  if (asset && asset->mime.starts_with("text/html")) {
    asset->bytes = with_script_hashes(std::move(asset->bytes), impl_->script_hashes);
  }
  return asset;
}

bool PageBridge::may_listen(std::string_view window) const {
  // Granted exactly when the capability check for the event service's listen succeeds for this
  // window; its error text is dropped.
  return check_shell_call(impl_->capabilities, window, "event", "listen").has_value();
}

void PageBridge::open(std::function<bool(CommandCall&)> on_command) {
  impl_->gate.open(std::move(on_command));
}

void PageBridge::close() {
  impl_->gate.close();
}

void PageBridge::handle(const std::string& window, std::string_view request_json,
                        const PageWindowOps& ops, std::function<void(std::string)> answer) {
  // Anything that is not a JSON object, whether an array or unreadable text, is answered as
  // malformed, without an id because none was read.
  const nlohmann::json request = nlohmann::json::parse(request_json, nullptr, false);
  if (!request.is_object()) {
    answer(reply_json(std::unexpected(kMalformed)));
    return;
  }
  std::optional<std::int64_t> id;
  if (const auto it = request.find("id"); it != request.end()) {
    // The id must be an integer that fits int64_t: 1.5, "7" and 9223372036854775808 are refused,
    // while negative integers pass. Such refusals carry no id either.
    const bool fits = it->is_number_integer() &&
                      (!it->is_number_unsigned() ||
                       it->get<std::uint64_t>() <=
                           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!fits) {
      answer(reply_json(std::unexpected(kMalformed)));
      return;
    }
    id = it->get<std::int64_t>();
  }
  // Shapes the answer for window actions, emitTo and refusals. Success goes out as an empty
  // CommandReply, which reply_json sends as null, and failure goes out with its error, both with
  // the id echoed. It captures by reference, so it is only called before handle returns.
  const auto reply = [&](const ShellResult<void>& done) {
    answer(reply_json(
        done ? CommandOutcome(CommandReply{}) : CommandOutcome(std::unexpected(done.error())), id));
  };
  const auto kind = text_field(request, "kind");
  const auto target = text_field(request, "label");
  // An absent kind is an empty optional, which compares unequal to every text, so it falls through
  // to the malformed check below.
  if (kind == "window") {
    const auto action = text_field(request, "action");
    if (!action || !target) return reply(std::unexpected(kMalformed));
    // The shell's built-in services only as far as the window's capability grants them; the
    // program's own commands are open to every window.
    if (auto allowed = check_page_request(impl_->capabilities, window, "window", *action, *target);
        !allowed) {
      // A refusal is returned as check_page_request gave it, so the page sees its error text.
      return reply(allowed);
    }
    // The shell runs the action on this thread, and its result is answered at once.
    return reply(ops.window_action(*target, *action));
  }
  if (kind == "emit") {
    const auto event = text_field(request, "event");
    if (!event || !target) return reply(std::unexpected(kMalformed));
    if (auto allowed = check_page_request(impl_->capabilities, window, "event", "emitTo", *target);
        !allowed) {
      return reply(allowed);
    }
    // A missing payload is sent as the JSON text null; any present value, null included, is
    // re-serialised by dump.
    const auto payload = request.find("payload");
    return reply(ops.deliver_event(
        *target, *event, payload == request.end() ? std::string("null") : dump(*payload)));
  }
  const auto name = text_field(request, "name");
  // Only "command" is left; any other kind, or a command without a string name, is malformed.
  if (kind != "command" || !name) return reply(std::unexpected(kMalformed));
  const auto args = request.find("args");
  // Missing args become an empty object. The CommandCall owns the answer callback and a copy of
  // the id, so the reply reaches the page whenever, and from whichever pool thread, the command
  // finishes.
  CommandCall call{window, *name, args == request.end() ? std::string("{}") : dump(*args),
                   [answer = std::move(answer), id](CommandOutcome outcome) {
                     answer(reply_json(outcome, id));
                   }};
  // The task keeps a raw Impl pointer; the destructor's join keeps Impl alive until every such
  // task has run.
  auto hand_over = [impl = impl_.get(), call = std::move(call)]() mutable {
    impl->gate.hand_over(call);
  };
  // The strand runs its tasks one at a time in posting order on the same pool, so ordered commands
  // are handed over in the order their messages came, while other commands go to any free thread.
  if (impl_->is_ordered(*name)) {
    boost::asio::post(impl_->in_order, std::move(hand_over));
  } else {
    boost::asio::post(impl_->pool, std::move(hand_over));
  }
}

}  // namespace qx::platform
