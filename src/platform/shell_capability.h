#pragma once

// The shell's own rules for what a page may ask of it besides the program's commands: which
// actions each built-in service's default permission set holds, the check of one call against
// the configured capabilities, and the text of a refusal. Every shell backend applies the same
// rules.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell_api.h"

namespace qx::platform {

// The nine built-in services whose default sets a capability can grant.
inline constexpr std::string_view kShellServices[] = {
    "path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"};

// Whether the capabilities let the page of window call action of service: granted by the
// service's default set when the set holds the action, or by "<service>:allow-<action>" with
// the action in kebab case ("startDragging" -> "allow-start-dragging"). Otherwise the failure
// text that the page receives.
std::expected<void, std::string> check_shell_call(std::span<const Capability> capabilities,
                                                  std::string_view window, std::string_view service,
                                                  std::string_view action);

// The window actions a page is granted (its own title bar: minimise, maximise, close, drag)
// act on the page's own window only: one window's page must not close or hide another window,
// which the program keeps for the whole run. The failure text when target is another window.
std::expected<void, std::string> check_window_target(std::string_view window,
                                                     std::string_view action,
                                                     std::string_view target);

// Both checks of a page's request of a built-in service: the capability, and for the window
// service the own-window rule on target.
std::expected<void, std::string> check_page_request(std::span<const Capability> capabilities,
                                                    std::string_view window,
                                                    std::string_view service,
                                                    std::string_view action,
                                                    std::string_view target);

// A page's content-security policy with the script hashes added to its script-src directive;
// a page without a policy (or a policy without script-src) is returned as it is.
std::string with_script_hashes(std::string html, std::span<const std::string> hashes);

}  // namespace qx::platform
