/*
 * Fills the buffer from the system-preferred BCrypt generator.
 */
#include <windows.h>
// after windows.h
#include <bcrypt.h>

#include <algorithm>
#include <climits>

#include "core/nonce.h"

namespace qx::core {

bool fill_os_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // BCryptGenRandom takes a ULONG length, so larger spans are filled in ULONG_MAX-sized pieces.
    const auto n = static_cast<ULONG>(std::min<std::size_t>(out.size(), ULONG_MAX));
    if (!BCRYPT_SUCCESS(
            ::BCryptGenRandom(nullptr, out.data(), n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    out = out.subspan(n);
  }
  return true;
}

}  // namespace qx::core
