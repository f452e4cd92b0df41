/*
 * Reads environment values and the home folder on POSIX systems, giving back only text that passes
 * the strict UTF-8 check.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/user_env.h"
#include "core/utf8.h"

namespace qx::core {

std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_dir() {
  // HOME is used when it is set, valid UTF-8 and non-empty; otherwise the home directory comes
  // from the password database entry for the real user id.
  if (const auto home = unicode_env("HOME"); home && !home->empty()) return *home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}

}  // namespace qx::core
