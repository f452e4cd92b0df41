#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "updater/updater_context.h"

namespace qx::updater {

// Replaces an application bundle with the one in a zip archive: unpacks it into a staging
// folder of the updates folder, checks the new executable's code-signature page hashes, moves
// the old bundle aside, moves the new one in and opens it. On a failure the old bundle is put
// back and opened again. The error is the user text.
std::expected<void, std::string> apply_bundle_update(const UpdaterContext& context,
                                                     const std::filesystem::path& archive,
                                                     const std::filesystem::path& bundle);

}  // namespace qx::updater
