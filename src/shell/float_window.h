#pragma once

// The small always-on-top status window: shown in the bottom-right corner of the work area
// while the main window is minimised or hidden, hidden again when it comes back.

#include <stop_token>

#include "platform/shell_api.h"
#include "shell/app_state.h"

namespace qx::shell {

inline constexpr int kFloatMargin = 16;

// Where the floating window of `size` goes in `area`: 16 pixels inside its right and bottom
// edges, never beyond its left or top edge.
platform::WindowPosition float_window_position(const platform::WorkArea& area,
                                               const platform::WindowSize& size);

// One pass of the loop. `shown` is the loop's own memory of having shown the window; the
// window is only touched when what is wanted differs from it.
void float_window_pass(platform::Shell& shell, SharedSettings& settings, bool& shown);

// Passes every period until stop is requested.
void float_window_loop(platform::Shell& shell, SharedSettings& settings,
                       std::chrono::milliseconds period, std::stop_token stop);

}  // namespace qx::shell
