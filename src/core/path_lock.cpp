#include "core/path_lock.h"

#include <map>
#include <memory>
#include <string>

namespace qx::core {
namespace {

std::filesystem::path::string_type lock_key(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  if (error) resolved = std::filesystem::absolute(path, error).lexically_normal();
  return resolved.native();
}

}  // namespace

std::unique_lock<std::mutex> lock_path(const std::filesystem::path& path) {
  // Files are shared by the whole process, whichever engine or shell object writes them, so
  // their locks live for the whole process too. Entries are never removed: a process writes
  // a handful of distinct files.
  static std::mutex table_mutex;
  static std::map<std::filesystem::path::string_type, std::unique_ptr<std::mutex>> table;
  std::mutex* file_mutex = nullptr;
  {
    const std::lock_guard guard(table_mutex);
    auto& slot = table[lock_key(path)];
    if (!slot) slot = std::make_unique<std::mutex>();
    file_mutex = slot.get();
  }
  return std::unique_lock(*file_mutex);
}

}  // namespace qx::core
