#pragma once

// Files of the configuration folder hold tokens, pair secrets and settings: they are written
// owner-only and atomically, so a reader (or a crash) never meets half a file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qx::core {

// Creates dir and its missing ancestors, each new one owner-only (0700). Existing folders keep
// their permissions: the user may have pointed the configuration folder at a shared place.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Replaces path with text: a uniquely named owner-only (0600) temporary file beside it is
// written, flushed to disk and renamed over path. The parent folder is created when missing.
// Concurrent writers of one path each replace the file whole; the last rename wins. Errors are
// the operating system's (their message() is its own text).
std::expected<void, std::error_code> write_text_file(const std::filesystem::path& path,
                                                     std::string_view text);

// The whole content of path.
std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

}  // namespace qx::core
