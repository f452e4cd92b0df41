#pragma once

// The layout of a file list on the clipboard (CF_HDROP): a DROPFILES header of five
// little-endian 32-bit values (offset of the list, drop point x and y, non-client flag, wide
// flag), then the paths, each ended by a zero character, and one more zero character.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace qx::platform {

inline constexpr std::uint32_t kDropFilesHeader = 20;

// The block for paths (UTF-8 texts), written as UTF-16 with the wide flag set.
core::Bytes dropfiles_block(std::span<const std::string> paths);

// The paths of a block as UTF-8 texts, in order. Wide lists are UTF-16 (unpaired surrogates
// become U+FFFD); narrow ones are taken as UTF-8 with invalid bytes replaced. A block too short
// for its header gives nothing; a list that runs off the end of the block stops there.
std::vector<std::string> dropfiles_paths(std::span<const std::uint8_t> block);

}  // namespace qx::platform
