#pragma once

#include <span>
#include <string>

#include "platform/process_runner.h"
#include "updater/helper_args.h"
#include "updater/updater_context.h"

namespace qx::updater {

// Outcome of one helper run; it goes to the log only.
enum class HelperResult {
  Installed = 0,    // installed and restarted
  Failed = 1,       // the installation failed; the old version is back as far as possible
  BadArguments = 2  // bad arguments or unknown mode
};

// The helper mode: installs the update that args describe (args[0] the program path, args[1]
// "--qx-apply-update"), logging every step and the outcome in the engine log.
HelperResult apply_update_helper(const UpdaterContext& context, std::span<const std::string> args);

// The process entry of the helper mode, for main when argv[1] is "--qx-apply-update": runs the
// helper with the configuration folder of the environment and returns the exit status, which
// is 0 whatever happened (the outcome is in the log).
int run_apply_update_helper(std::span<char* const> argv, platform::ProcessRunner& runner);

}  // namespace qx::updater
