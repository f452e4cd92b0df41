#pragma once

// The fixed configuration the shell runs the program with: identity, the two windows and
// their pages, and the embedded files.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/shell_api.h"

namespace qx::shell {

inline constexpr std::string_view kProductName = "Quorvex";
inline constexpr std::string_view kAppIdentifier = "app.quorvex.desktop";

// The application icon of the embedded files (PNG), for the windows and the tray.
std::vector<std::uint8_t> app_icon_png();

platform::ShellConfig build_generated_context();

}  // namespace qx::shell
