#pragma once

// Files of the configuration folder hold tokens, pair secrets and settings: they are written
// owner-only and atomically, so a reader (or a crash) never meets half a file.

#include <cstddef>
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

// Files of the configuration folder are small documents; anything larger is not one of them.
inline constexpr std::size_t kConfigFileMaxBytes = 16 * 1024 * 1024;

// The whole content of path, which must be a regular file (a link to one is followed) of at
// most max_bytes. Anything else is refused without blocking or reading it all: a folder with
// "is a directory", a FIFO, device or socket with "invalid argument", a larger file with "file
// too large".
std::expected<std::string, std::error_code> read_text_file(
    const std::filesystem::path& path, std::size_t max_bytes = kConfigFileMaxBytes);

}  // namespace qx::core
