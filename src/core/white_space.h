#pragma once

#include <string_view>

namespace qx::core {

// Whether cp is white space by Unicode's White_Space property.
bool is_white_space(char32_t cp);

// The text without white space (Unicode's White_Space) at either end. The text must be UTF-8.
std::string_view trim_white_space(std::string_view text);

// The text without white space (Unicode's White_Space) at its end. The text must be UTF-8.
std::string_view trim_trailing_white_space(std::string_view text);

}  // namespace qx::core
