#pragma once

// How many times a part occurs in a text (a log read back, say), overlaps included.

#include <cstddef>
#include <string_view>

namespace qx::test {

inline std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

}  // namespace qx::test
