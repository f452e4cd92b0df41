#include "core/nonce.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qx::core {

bool fill_os_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t make_nonce() {
  std::uint8_t bytes[8];
  if (!fill_os_random(bytes)) {
    // Without the kernel's random source every identifier this process made would be
    // guessable; there is no sound value to return.
    std::fputs("quorvex: the operating system's random source is unavailable\n", stderr);
    std::abort();
  }
  std::uint64_t nonce = 0;
  for (int i = 7; i >= 0; --i)
    nonce = nonce << 8 | bytes[i];
  return nonce;
}

}  // namespace qx::core
