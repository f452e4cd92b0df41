#pragma once

// How the program ends once the shell's loop has returned, the same on Linux and Windows.

#include <filesystem>

#include "shell/app.h"

namespace qx::shell {

// Quits the application (curl children end, an install not yet handed over is abandoned, loops
// and waits end) and gives code back for main to return. Work that is still running after the
// quit grace (a request blocked on an unreachable peer) must not keep the process: it is logged
// and the process ends here with code, without tearing down what that work still uses.
int finish_program(App& app, const std::filesystem::path& config_folder, int code);

// Ends this process at once with code: no destructors and no exit handlers run. The children
// that run inside job objects (Windows) end with it.
[[noreturn]] void end_process_now(int code);

}  // namespace qx::shell
