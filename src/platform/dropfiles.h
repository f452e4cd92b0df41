#pragma once

// The layout of a file list on the clipboard (CF_HDROP): a DROPFILES header of five
// little-endian 32-bit values (offset of the list, drop point x and y, non-client flag, wide
// flag), then the paths, each ended by a zero character, and one more zero character.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/utf8.h"

namespace qx::platform {

inline constexpr std::uint32_t kDropFilesHeader = 20;

// The block for paths (UTF-8 texts), written as UTF-16 with the wide flag set.
core::Bytes dropfiles_block(std::span<const std::string> paths);

// Turns one name of a narrow list (the bytes without its closing zero) into UTF-8.
using NarrowNameDecoder = std::function<std::string(std::span<const std::uint8_t>)>;

// The paths of a block as UTF-8 texts, in order. Wide lists are UTF-16 (unpaired surrogates
// become U+FFFD); narrow ones are in the system's narrow code page, which `narrow` decodes
// (UTF-8 with invalid bytes replaced where that is the system's). A block too short for its
// header gives nothing; a list that runs off the end of the block stops there.
std::vector<std::string> dropfiles_paths(std::span<const std::uint8_t> block,
                                         const NarrowNameDecoder& narrow = core::lossy_utf8);

}  // namespace qx::platform
