#pragma once

#include <string>
#include <string_view>

namespace qx::updater {

// The text with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD,
// for output of child programs that goes into the log.
std::string to_lossy_utf8(std::string_view bytes);

}  // namespace qx::updater
