#include "core/nonce.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qx::core {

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
