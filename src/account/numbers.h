#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace qx::account {

// A JSON number as a whole signed 64-bit value: truncated toward zero, held at the type's
// limits, 0 for NaN.
inline std::int64_t truncate_to_int64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace qx::account
