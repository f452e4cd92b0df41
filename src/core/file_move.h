#pragma once

#include <filesystem>
#include <system_error>

namespace qx::core {

// Renames from to to, failing with std::errc::file_exists when anything (a file, a folder, a
// dangling link) already has the name to: unlike a plain rename, it never replaces what is
// there, and no other writer can slip in between a check and the rename.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

}  // namespace qx::core
