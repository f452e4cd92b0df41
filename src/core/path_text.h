#pragma once

// File paths as the program's texts (UTF-8) and back. Paths from the system may hold names that
// are not valid text (bytes on POSIX, unpaired surrogates on Windows): those characters become
// U+FFFD, so such a text names the file for display but may not reach it again.

#include <filesystem>
#include <string>
#include <string_view>

namespace qx::core {

std::string path_text(const std::filesystem::path& path);

std::filesystem::path path_from_text(std::string_view text);

}  // namespace qx::core
