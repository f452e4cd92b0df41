/*
 * Maps OsKind to its text and back, with parsing defined by the same texts.
 */
#include "core/os_kind.h"

#include <fmt/format.h>

namespace qx::core {

std::string_view os_kind_text(OsKind kind) {
  switch (kind) {
    case OsKind::Windows:
      return "windows";
    case OsKind::Macos:
      return "macos";
    case OsKind::Linux:
      return "linux";
  }
  // Reached only for a value outside the enum, which reads as windows.
  return "windows";
}

std::expected<OsKind, std::string> parse_os_kind(std::string_view text) {
  for (OsKind kind : {OsKind::Windows, OsKind::Macos, OsKind::Linux}) {
    if (text == os_kind_text(kind)) return kind;
  }
  return std::unexpected(fmt::format("unknown os '{}'", text));
}

}  // namespace qx::core
