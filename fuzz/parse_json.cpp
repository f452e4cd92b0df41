// Feeds arbitrary text to the JSON parser. Besides not crashing or recursing without bound,
// whatever parses must write out as text that parses back to the same written text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = qx::core::parse_json(text);
  if (!doc) {
    if (doc.error().empty()) __builtin_trap();
    return 0;
  }
  const std::string written = qx::core::to_pretty_json(*doc);
  const auto reread = qx::core::parse_json(written);
  if (!reread || qx::core::to_pretty_json(*reread) != written) __builtin_trap();
  return 0;
}
