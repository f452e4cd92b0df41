#pragma once

#include <filesystem>
#include <mutex>

namespace qx::core {

// Holds the one in-process lock of a file for the guard's lifetime, so that read-change-write
// cycles of different threads on the same file never interleave. Spellings of one path that
// resolve to the same file share the lock.
std::unique_lock<std::mutex> lock_path(const std::filesystem::path& path);

}  // namespace qx::core
