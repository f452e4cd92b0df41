#include "core/config_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/utf8.h"

namespace qx::core {
namespace {

std::optional<std::string_view> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

std::filesystem::path home_dir() {
  if (const auto home = unicode_env("HOME"); home && !home->empty()) return *home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}

}  // namespace

std::filesystem::path config_dir() {
  constexpr std::string_view kFolderName = "Quorvex";
  if (const auto dir = unicode_env("QUORVEX_CONFIG_DIR"); dir && !dir->empty()) return *dir;
  // APPDATA decides whenever it is set, even empty (a relative "Quorvex" then).
  if (const auto appdata = unicode_env("APPDATA")) {
    return std::filesystem::path(*appdata) / kFolderName;
  }
#ifdef _WIN32
  return home_dir() / "AppData" / "Roaming" / kFolderName;
#else
  if (const auto xdg = unicode_env("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    return std::filesystem::path(*xdg) / kFolderName;
  }
  return home_dir() / ".config" / kFolderName;
#endif
}

}  // namespace qx::core
