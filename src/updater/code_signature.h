#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qx::updater {

// Checks the code-signature page hashes of a 64-bit Mach-O executable (little-endian header,
// big-endian signature structures): every page up to the code limit must have the SHA-256
// stored for it in the code directory. Gives the number of pages verified, or the reason the
// check failed (a user text).
std::expected<std::uint32_t, std::string> check_code_signature(std::string_view file);

}  // namespace qx::updater
