#pragma once

// The setup step that the shell runs once when its loop starts.

#include "platform/shell_api.h"
#include "shell/app.h"

namespace qx::shell {

// The tray's picture when the stored one does not decode: 32 x 32 pixels of one green.
platform::RgbaImage fallback_tray_icon();

// Loads the settings and writes them back, registers the shared state, hands the knock on
// the single-instance port the show action, makes the autostart entry match, starts discovery,
// the engine and the background loops, builds the tray and starts the floating-window loop.
// Only a tray that cannot be built is an error.
platform::ShellResult<void> app_setup(App& app);

// The hooks that main hands the shell.
platform::ShellHooks app_hooks(App& app);

}  // namespace qx::shell
