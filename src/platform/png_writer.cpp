#include "platform/png_writer.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qx::platform {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

constexpr auto kCrcTable = make_crc_table();

void put_u32_be(core::Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// a * b, or none when it does not fit in 64 bits.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  crc = ~crc;
  for (std::uint8_t b : bytes)
    crc = kCrcTable[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes, std::uint32_t adler) {
  constexpr std::uint32_t kMod = 65521;
  // 5552 bytes is the most that can be summed before the 32-bit sums could overflow.
  constexpr std::size_t kRun = 5552;
  std::uint32_t a = adler & 0xffff;
  std::uint32_t b = adler >> 16;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kRun);
    for (std::size_t i = 0; i < n; ++i) {
      a += bytes[i];
      b += a;
    }
    a %= kMod;
    b %= kMod;
    bytes = bytes.subspan(n);
  }
  return b << 16 | a;
}

void png_chunk(core::Bytes& out, std::string_view type, std::span<const std::uint8_t> data) {
  put_u32_be(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type.begin(), type.begin() + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32_be(out, crc32(std::span<const std::uint8_t>(out).subspan(type_at)));
}

core::Bytes zlib_stored(std::span<const std::uint8_t> data) {
  const std::size_t blocks =
      data.empty() ? 1 : (data.size() + kStoredBlockMax - 1) / kStoredBlockMax;
  core::Bytes out;
  out.reserve(2 + 5 * blocks + data.size() + 4);
  out.push_back(0x78);
  out.push_back(0x01);
  std::size_t at = 0;
  for (std::size_t i = 0; i < blocks; ++i) {
    const auto len = static_cast<std::uint16_t>(std::min(data.size() - at, kStoredBlockMax));
    const auto nlen = static_cast<std::uint16_t>(~len);
    out.push_back(i + 1 == blocks ? 0x01 : 0x00);
    out.push_back(static_cast<std::uint8_t>(len));
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(nlen));
    out.push_back(static_cast<std::uint8_t>(nlen >> 8));
    out.insert(out.end(), data.begin() + at, data.begin() + at + len);
    at += len;
  }
  put_u32_be(out, adler32(data));
  return out;
}

namespace {

// The PNG around image data already laid out as filter byte plus RGBA for each row.
core::Bytes png_from_image_data(std::uint32_t width, std::uint32_t height,
                                std::span<const std::uint8_t> image_data) {
  core::Bytes header;
  put_u32_be(header, width);
  put_u32_be(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace

  const core::Bytes stream = zlib_stored(image_data);
  core::Bytes out;
  out.reserve(kSignature.size() + 12 + header.size() + 12 + stream.size() + 12);
  out.insert(out.end(), kSignature.begin(), kSignature.end());
  png_chunk(out, "IHDR", header);
  png_chunk(out, "IDAT", stream);
  png_chunk(out, "IEND", {});
  return out;
}

}  // namespace

core::Bytes png_from_rgba(std::uint32_t width, std::uint32_t height,
                          std::span<const std::uint8_t> rgba) {
  const std::size_t row = std::size_t{width} * 4;
  core::Bytes data;
  data.reserve((row + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    data.push_back(0);
    const auto* src = rgba.data() + y * row;
    data.insert(data.end(), src, src + row);
  }
  return png_from_image_data(width, height, data);
}

std::optional<core::Bytes> png_from_dib(std::span<const std::uint8_t> dib) {
  if (dib.size() < 20) return std::nullopt;
  const std::uint32_t header_size = le32(dib, 0);
  const auto width = static_cast<std::int32_t>(le32(dib, 4));
  const auto height = static_cast<std::int32_t>(le32(dib, 8));
  const std::uint16_t bit_count = le16(dib, 14);
  const std::uint32_t compression = le32(dib, 16);
  if (header_size < 40 || width < 1 || height == 0 || compression != 0) return std::nullopt;
  if (bit_count != 24 && bit_count != 32) return std::nullopt;

  const std::uint64_t colour_table = dib.size() >= 36 ? std::uint64_t{le32(dib, 32)} * 4 : 0;
  const std::uint64_t pixels_at = std::uint64_t{header_size} + colour_table;
  const std::uint64_t bytes_per_pixel = bit_count / 8;
  const std::uint64_t stride = (bytes_per_pixel * static_cast<std::uint64_t>(width) + 3) & ~3ull;
  const std::uint64_t rows =
      static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(height)));
  const auto pixel_bytes = checked_mul(stride, rows);
  if (!pixel_bytes || pixels_at > dib.size() || *pixel_bytes > dib.size() - pixels_at) {
    return std::nullopt;
  }

  const std::uint8_t* pixels = dib.data() + pixels_at;
  const bool top_down = height < 0;
  const std::size_t w = static_cast<std::size_t>(width);
  const std::size_t out_row = w * 4 + 1;
  core::Bytes data(out_row * rows);
  bool any_alpha = false;
  for (std::size_t y = 0; y < rows; ++y) {
    const std::uint8_t* src = pixels + (top_down ? y : rows - 1 - y) * stride;
    std::uint8_t* dst = data.data() + y * out_row;
    *dst++ = 0;  // filter: none
    for (std::size_t x = 0; x < w; ++x, src += bytes_per_pixel, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = bytes_per_pixel == 4 ? src[3] : 0xff;
      any_alpha |= dst[3] != 0;
    }
  }
  if (bit_count == 32 && !any_alpha) {
    for (std::size_t y = 0; y < rows; ++y) {
      std::uint8_t* alpha = data.data() + y * out_row + 4;
      for (std::size_t x = 0; x < w; ++x)
        alpha[x * 4] = 0xff;
    }
  }
  return png_from_image_data(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(rows),
                             data);
}

}  // namespace qx::platform
