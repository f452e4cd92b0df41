/*
 * Picks the per-user configuration folder from environment variables, falling back to a folder
 * under the home directory.
 */
#include "core/config_dir.h"

#include <string_view>

#include "core/path_text.h"
#include "core/user_env.h"

namespace qx::core {

std::filesystem::path config_dir() {
  constexpr std::string_view kFolderName = "Quorvex";
  // A set but empty QUORVEX_CONFIG_DIR falls through to APPDATA.
  if (const auto dir = unicode_env("QUORVEX_CONFIG_DIR"); dir && !dir->empty()) {
    return path_from_text(*dir);
  }
  // APPDATA decides whenever it is set, even empty (a relative "Quorvex" then).
  if (const auto appdata = unicode_env("APPDATA")) {
    return path_from_text(*appdata) / kFolderName;
  }
#ifdef _WIN32
  return home_dir() / "AppData" / "Roaming" / kFolderName;
#else
  // Only an absolute XDG_CONFIG_HOME counts; a relative value falls back to ~/.config.
  if (const auto xdg = unicode_env("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    return path_from_text(*xdg) / kFolderName;
  }
  return home_dir() / ".config" / kFolderName;
#endif
}

}  // namespace qx::core
