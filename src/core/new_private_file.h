#pragma once

// Short-lived files with secrets in shared folders (the temporary folder): created only when the
// name is new, never through a link, readable by this user alone.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace qx::core {

// Creates path (which must not exist yet) owner-only and writes content into it. A file this
// call created and could not fill is removed again.
std::error_code write_new_private_file(const std::filesystem::path& path, std::string_view content);

// Creates path as a new empty file with the usual permissions; fails when anything (a file, a
// link) already has the name, so that a writer never takes over a file it did not make.
std::error_code create_new_file(const std::filesystem::path& path);

// This process's id, for file names that tell processes apart.
std::uint32_t current_process_id();

}  // namespace qx::core
