/*
 * Decides whether a page may use one of the shell's built-in services and builds the refusal
 * texts. check_shell_call grants a call through "<service>:allow-<action>", with the action run
 * through kebab(), or through "<service>:default" when in_default_set holds the action.
 * check_page_request runs that check first and then, for the window service only, the own-window
 * rule. with_script_hashes works apart from these: it edits a page's HTML policy.
 */
#include "platform/shell_capability.h"

#include <fmt/format.h>

#include <algorithm>

namespace qx::platform {
namespace {

// What the default sets hold of the calls a page can make here: listening to and sending
// events. The window set holds only read-only queries, which pages never send to the shell.
bool in_default_set(std::string_view service, std::string_view action) {
  return service == "event" && (action == "listen" || action == "emitTo");
}

// Puts '-' before each ASCII capital and lowers it, so "startDragging" gives "start-dragging". A
// leading capital would give a leading '-'.
std::string kebab(std::string_view action) {
  std::string out;
  for (const char c : action) {
    if (c >= 'A' && c <= 'Z') {
      out += '-';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::expected<void, std::string> check_shell_call(std::span<const Capability> capabilities,
                                                  std::string_view window, std::string_view service,
                                                  std::string_view action) {
  const std::string default_set = fmt::format("{}:default", service);
  const std::string single = fmt::format("{}:allow-{}", service, kebab(action));
  const bool known = std::ranges::find(kShellServices, service) != std::end(kShellServices);
  bool in_any = false;
  for (const Capability& capability : capabilities) {
    // Several capabilities may name the same window; the permissions of all of them are searched.
    if (capability.window != window) continue;
    in_any = true;
    // An unknown service is never granted, but the window still counts as listed, so the refusal
    // says no capability grants it rather than that the window is in none.
    if (!known) continue;
    for (const std::string& permission : capability.permissions) {
      if (permission == single) return {};
      // "event:default" grants event.listen and event.emitTo; for any other action of that
      // service, only its allow permission grants it.
      if (permission == default_set && in_default_set(service, action)) return {};
    }
  }
  if (!in_any) {
    return std::unexpected(fmt::format(
        "{}.{} not allowed: window \"{}\" is in no capability; its page can call the program's "
        "own commands but none of the shell's built-in services",
        service, action, window));
  }
  return std::unexpected(fmt::format("{}.{} not allowed: no capability grants it to window \"{}\"",
                                     service, action, window));
}

std::expected<void, std::string> check_window_target(std::string_view window,
                                                     std::string_view action,
                                                     std::string_view target) {
  if (target == window) return {};
  return std::unexpected(fmt::format(
      "window.{} not allowed: the page of window \"{}\" may act on its own window only, not on "
      "\"{}\"",
      action, window, target));
}

std::expected<void, std::string> check_page_request(std::span<const Capability> capabilities,
                                                    std::string_view window,
                                                    std::string_view service,
                                                    std::string_view action,
                                                    std::string_view target) {
  if (auto allowed = check_shell_call(capabilities, window, service, action); !allowed) {
    return allowed;
  }
  // The own-window rule is applied only after the capability check has passed, and only to the
  // window service.
  if (service == "window") return check_window_target(window, action, target);
  return {};
}

std::string with_script_hashes(std::string html, std::span<const std::string> hashes) {
  const std::size_t meta = html.find("http-equiv=\"Content-Security-Policy\"");
  if (meta == std::string::npos || hashes.empty()) return html;
  const std::size_t tag_end = html.find('>', meta);
  // The directive counts only inside the same meta tag, before its closing '>'.
  const std::size_t directive = html.find("script-src", meta);
  if (directive == std::string::npos || directive > tag_end) return html;
  // The directive ends at its ';' or at the quote closing the content attribute. Example:
  // content="script-src 'self'; img-src *" with hashes {h} becomes "script-src 'self' h; img-src
  // *".
  std::size_t end = html.find_first_of(";\"", directive);
  if (end == std::string::npos || end > tag_end) return html;
  std::string added;
  for (const std::string& hash : hashes) {
    added += ' ';
    added += hash;
  }
  html.insert(end, added);
  return html;
}

}  // namespace qx::platform
