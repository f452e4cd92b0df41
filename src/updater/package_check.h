#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qx::updater {

// Why a downloaded package was not accepted.
struct PackageProblem {
  // The file could not be read: it is left where it is. Otherwise its content is wrong and
  // the caller deletes it.
  bool unreadable = false;
  std::string text;  // the user text
};

// The user text for a package whose size is not the announced one (it has been deleted).
std::string package_size_mismatch_text(std::uint64_t expected, std::uint64_t actual);

// The whole content of a downloaded package, once its size and SHA-256 (64 lower-case
// hexadecimal digits) are those the manifest gives. The digest is taken of the bytes that are
// returned, so what is installed is exactly what was checked.
std::expected<std::string, PackageProblem> read_verified_package(const std::filesystem::path& path,
                                                                 std::uint64_t expected_size,
                                                                 std::string_view expected_sha256);

}  // namespace qx::updater
