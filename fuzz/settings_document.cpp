// Feeds arbitrary text to the settings reader. Besides not crashing, whatever document it
// yields must survive a write and a read unchanged: the text written for it reads back to a
// document that writes the very same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/settings_json.h"

namespace {

std::string reread_and_write(const std::string& text, const qx::core::LocalMachine& local) {
  auto json = qx::core::parse_json(text);
  if (!json) __builtin_trap();
  return qx::core::to_pretty_json(
      qx::core::settings_to_json(qx::core::settings_from_json(*json, local)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qx::core::LocalMachine local{"FUZZ", "windows", 1920, 1080};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = qx::core::parse_json(text);
  if (!json) return 0;
  const std::string first = qx::core::to_pretty_json(
      qx::core::settings_to_json(qx::core::settings_from_json(*json, local)));
  if (reread_and_write(first, local) != first) __builtin_trap();
  return 0;
}
