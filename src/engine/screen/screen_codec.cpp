#include "engine/screen/screen_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qx::engine {
namespace {

constexpr std::size_t kMaxItem = 128;
constexpr std::size_t kMinRun = 3;
// A run item of two bytes codes at most 128: nothing shorter than expected / 64 can decode to it.
constexpr std::size_t kMaxExpansion = kMaxItem / 2;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;
constexpr bool kWordScan = std::endian::native == std::endian::little;

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Index of the lowest zero byte of w, or 8. The borrow trick may flag bytes above the first
// zero wrongly, never below it, so the lowest flag is exact.
unsigned first_zero_byte(std::uint64_t w) {
  const std::uint64_t flags = (w - kOnes) & ~w & kHighs;
  return flags == 0 ? 8 : static_cast<unsigned>(std::countr_zero(flags)) / 8;
}

// The bytes to code, as the encoder reads them: a buffer, or the XOR of two buffers that is
// never written out (a frame delta is megabytes of mostly zeros).
struct PlainSource {
  const std::uint8_t* p;
  std::uint8_t at(std::size_t i) const { return p[i]; }
  std::uint64_t word(std::size_t i) const { return load64(p + i); }
  void copy(std::uint8_t* dst, std::size_t i, std::size_t len) const {
    std::memcpy(dst, p + i, len);
  }
};

struct XorSource {
  const std::uint8_t* a;
  const std::uint8_t* b;
  std::uint8_t at(std::size_t i) const { return a[i] ^ b[i]; }
  std::uint64_t word(std::size_t i) const { return load64(a + i) ^ load64(b + i); }
  void copy(std::uint8_t* dst, std::size_t i, std::size_t len) const {
    for (std::size_t k = 0; k < len; ++k)
      dst[k] = a[i + k] ^ b[i + k];
  }
};

// How many bytes from i on equal the one at i, at most `max` (at least 1).
template <class Source>
std::size_t run_length(const Source& in, std::size_t i, std::size_t max) {
  const std::uint8_t b = in.at(i);
  std::size_t k = 1;
  if constexpr (kWordScan) {
    const std::uint64_t pattern = b * kOnes;
    while (k + 8 <= max) {
      const std::uint64_t diff = in.word(i + k) ^ pattern;
      if (diff != 0) return k + static_cast<std::size_t>(std::countr_zero(diff)) / 8;
      k += 8;
    }
  }
  while (k < max && in.at(i + k) == b)
    ++k;
  return k;
}

// The first position from `from` on, below `stop`, at which three equal bytes begin; `stop`
// when there is none. The third byte must lie inside the input of length n.
template <class Source>
std::size_t find_triple(const Source& in, std::size_t n, std::size_t from, std::size_t stop) {
  std::size_t p = from;
  if constexpr (kWordScan) {
    while (p < stop && p + 10 <= n) {
      const std::uint64_t a = in.word(p);
      const std::uint64_t b = in.word(p + 1);
      const std::uint64_t c = in.word(p + 2);
      const unsigned k = first_zero_byte((a ^ b) | (b ^ c));
      if (k < 8) return std::min(p + k, stop);
      p += 8;
    }
  }
  for (; p < stop && p + 2 < n; ++p) {
    const std::uint8_t b = in.at(p);
    if (b == in.at(p + 1) && b == in.at(p + 2)) return p;
  }
  return stop;
}

template <class Source>
bool encode(const Source& in, std::size_t n, core::Bytes& out, std::size_t limit) {
  // Room is made as the code grows, never for the worst case up front: a vector zero-fills what
  // it grows by, and a frame that barely changed codes to a small fraction of its size.
  std::size_t used = 0;
  auto room = [&](std::size_t bytes) {
    if (out.size() < used + bytes) {
      out.resize(std::max({out.size() * 2, used + bytes, n / 64 + 16}));
    }
    return out.data() + used;
  };
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = run_length(in, i, std::min(kMaxItem, n - i));
    if (run >= kMinRun) {
      std::uint8_t* dst = room(2);
      dst[0] = static_cast<std::uint8_t>(run + 127);
      dst[1] = in.at(i);
      used += 2;
      i += run;
    } else {
      // The short run opens a literal that grows until three equal bytes begin or it is full;
      // a last lone byte joins it rather than making an item of its own.
      const std::size_t stop = std::min(i + kMaxItem, n);
      const std::size_t end = find_triple(in, n, i + run, stop);
      const std::size_t len = end - i;
      std::uint8_t* dst = room(len + 1);
      dst[0] = static_cast<std::uint8_t>(len - 1);
      in.copy(dst + 1, i, len);
      used += len + 1;
      i = end;
    }
    if (used > limit) {
      out.resize(used);
      return false;
    }
  }
  out.resize(used);
  return true;
}

}  // namespace

bool rle_encode_into(std::span<const std::uint8_t> input, core::Bytes& out, std::size_t limit) {
  return encode(PlainSource{input.data()}, input.size(), out, limit);
}

bool rle_encode_xor_into(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                         core::Bytes& out, std::size_t limit) {
  return encode(XorSource{a.data(), b.data()}, std::min(a.size(), b.size()), out, limit);
}

core::Bytes rle_encode(std::span<const std::uint8_t> input) {
  core::Bytes out;
  rle_encode_into(input, out);
  return out;
}

std::optional<core::Bytes> rle_decode(std::span<const std::uint8_t> payload, std::size_t expected) {
  if (expected / kMaxExpansion > payload.size()) return std::nullopt;
  core::Bytes out(expected);
  std::size_t used = 0;
  std::size_t i = 0;
  const std::size_t n = payload.size();
  while (i < n) {
    const std::uint8_t h = payload[i];
    if (h >= 128) {
      const std::size_t count = h - 127u;
      if (i + 1 >= n || count > expected - used) return std::nullopt;
      std::memset(out.data() + used, payload[i + 1], count);
      used += count;
      i += 2;
    } else {
      const std::size_t count = h + 1u;
      if (count > n - i - 1 || count > expected - used) return std::nullopt;
      std::memcpy(out.data() + used, payload.data() + i + 1, count);
      used += count;
      i += count + 1;
    }
  }
  if (used != expected) return std::nullopt;
  return out;
}

void xor_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
               std::span<std::uint8_t> out) {
  const std::size_t n = std::min({a.size(), b.size(), out.size()});
  // Word by word through memcpy: `out` may be `a` or `b` itself, which keeps the compiler from
  // widening a plain byte loop on its own.
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = load64(a.data() + i) ^ load64(b.data() + i);
    std::memcpy(out.data() + i, &x, sizeof x);
  }
  for (; i < n; ++i)
    out[i] = a[i] ^ b[i];
}

}  // namespace qx::engine
