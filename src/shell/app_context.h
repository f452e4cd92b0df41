#pragma once

// The fixed configuration the shell runs the program with: identity, the two windows and
// their pages, the embedded files with their script hashes, and the capability.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/shell_api.h"

namespace qx::shell {

inline constexpr std::string_view kProductName = "Quorvex";
inline constexpr std::string_view kAppIdentifier = "app.quorvex.quorvex";

// The application icon of the embedded files (PNG), for the windows and the tray.
std::vector<std::uint8_t> app_icon_png();

// The shell's built-in services for window "main": the default set of each of the nine, and
// the four window actions of the page's own title bar. Window "float" is in no capability.
platform::Capability main_window_capability();

platform::ShellConfig build_generated_context();

}  // namespace qx::shell
