#pragma once

#include <string_view>

namespace qx::core {

// "https://host/api//" becomes "https://host/api"; a text of slashes only becomes empty.
std::string_view trim_trailing_slashes(std::string_view text);

}  // namespace qx::core
