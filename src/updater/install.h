#pragma once

#include <filesystem>
#include <string_view>

#include "updater/update_events.h"
#include "updater/updater_context.h"

namespace qx::updater {

// Where the package of a version is downloaded: "Quorvex-<version>.exe" in the updates folder.
std::filesystem::path package_path(const std::filesystem::path& config_dir,
                                   std::string_view version);

// The body of the install thread: fetches the manifest, downloads this platform's package
// while reporting progress, checks its size and SHA-256, starts the helper that installs it and
// asks the application to exit. Every step and every failure reach the pages through the sink
// ("update-state", "update-progress"); failures also go to the engine log.
void download_verify_install(const UpdaterContext& context, UpdateEventSink& sink);

}  // namespace qx::updater
