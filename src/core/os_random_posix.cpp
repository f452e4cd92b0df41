/*
 * Fills the buffer with getrandom, looping because one call may return fewer bytes than asked.
 */
#include <sys/random.h>

#include <cerrno>

#include "core/nonce.h"

namespace qx::core {

bool fill_os_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      // Interrupted calls are retried.
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace qx::core
