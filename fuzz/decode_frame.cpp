// Feeds arbitrary bytes to the frame decoder as one receive buffer. Besides not crashing,
// every frame that decodes must encode back to exactly the bytes it came from, and the
// decoder must always make progress or stop.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "net/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::net::RecvBuffer buf;
  buf.append(std::span(data, size));
  for (;;) {
    const auto before = buf.data();
    const std::size_t before_size = before.size();
    qx::net::Bytes original(before.begin(), before.end());
    auto decoded = qx::net::decode_frame(buf);
    if (!decoded) {
      if (decoded.error().kind == qx::net::WireErrorKind::Oversized) {
        if (buf.size() != before_size) __builtin_trap();
        break;
      }
      if (buf.size() >= before_size) __builtin_trap();
      continue;
    }
    if (!decoded->has_value()) {
      if (buf.size() != before_size) __builtin_trap();
      break;
    }
    const qx::net::Bytes again = qx::net::encode_frame(**decoded);
    const std::size_t used = before_size - buf.size();
    if (again.size() != used || std::memcmp(again.data(), original.data(), used) != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
