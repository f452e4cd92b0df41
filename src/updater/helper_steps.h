#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "updater/updater_context.h"

namespace qx::updater {

// The helper's lines in the engine log: "update-helper: <message>" and, for the bundle steps,
// "update-helper(bundle): <message>".
void helper_log(const std::filesystem::path& config_dir, std::string_view message);
void helper_log_bundle(const std::filesystem::path& config_dir, std::string_view message);

// The path with ".qxbak" appended to its last component, in the same folder.
std::filesystem::path backup_path_of(const std::filesystem::path& path);

// Waits until path can be opened for writing (an executable that still runs cannot), trying
// every writable_poll; after writable_limit it returns anyway and the next steps meet the
// error themselves.
void wait_until_writable(const std::filesystem::path& path, const UpdaterTimings& timings);

// Moves target aside to its backup path and writes content in its place with the old file's
// permissions (new executable files: rwxr-xr-x). Gives the backup path, or the user text of the
// failure; after a failed write the old file is back in place.
std::expected<std::filesystem::path, std::string> write_with_backup(
    std::string_view content, const std::filesystem::path& target);

// Starts the program at path, without arguments, detached from this process.
std::expected<void, std::string> relaunch_hidden(platform::ProcessRunner& runner,
                                                 const std::filesystem::path& path);

// Puts the backup back at target, whatever target holds now.
std::expected<void, std::error_code> restore_backup(const std::filesystem::path& target,
                                                    const std::filesystem::path& backup);

// Deletes a file or a folder tree; errors are ignored.
void remove_path(const std::filesystem::path& path);

}  // namespace qx::updater
