/*
 * Strips every trailing '/' from a view without copying, so the result points into the caller's
 * text.
 */
#include "core/strings.h"

namespace qx::core {

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/')
    text.remove_suffix(1);
  return text;
}

}  // namespace qx::core
