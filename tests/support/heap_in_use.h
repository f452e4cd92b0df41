#pragma once

// Bytes the process's heap has handed out and not taken back, for tests that bound what a part
// of the program keeps. None where the C library cannot tell.

#include <cstddef>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's runtime offers it; the compiler need not ship the header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__) || defined(_WIN32)
#include <malloc.h>
#endif

namespace qx::test {

inline std::optional<std::size_t> heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator stands in for the C library's and keeps its own count.
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();  // every arena, and the blocks mapped on their own
  return info.uordblks + info.hblkhd;
#elif defined(_WIN32)
  // Other threads may change the heap under the walk: a walk that loses its way is made again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    _HEAPINFO entry{};
    std::size_t used = 0;
    int status = _HEAPOK;
    while ((status = _heapwalk(&entry)) == _HEAPOK) {
      if (entry._useflag == _USEDENTRY) used += entry._size;
    }
    if (status == _HEAPEND) return used;
  }
  return std::nullopt;
#else
  return std::nullopt;
#endif
}

}  // namespace qx::test
