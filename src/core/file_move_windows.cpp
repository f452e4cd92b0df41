#include <windows.h>

#include "core/file_move.h"
#include "core/windows_support.h"

namespace qx::core {

std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  return win::last_error();
}

}  // namespace qx::core
