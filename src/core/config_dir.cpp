#include "core/config_dir.h"

#include <string_view>

#include "core/user_env.h"

namespace qx::core {
namespace {

// A UTF-8 text as a path on every platform (Windows paths are UTF-16 inside).
std::filesystem::path utf8_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

std::filesystem::path config_dir() {
  constexpr std::string_view kFolderName = "Quorvex";
  if (const auto dir = unicode_env("QUORVEX_CONFIG_DIR"); dir && !dir->empty()) {
    return utf8_path(*dir);
  }
  // APPDATA decides whenever it is set, even empty (a relative "Quorvex" then).
  if (const auto appdata = unicode_env("APPDATA")) {
    return utf8_path(*appdata) / kFolderName;
  }
#ifdef _WIN32
  return home_dir() / "AppData" / "Roaming" / kFolderName;
#else
  if (const auto xdg = unicode_env("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    return utf8_path(*xdg) / kFolderName;
  }
  return home_dir() / ".config" / kFolderName;
#endif
}

}  // namespace qx::core
