/*
 * Writes PNG files without compression: image rows, each led by a filter byte of 0, go into a zlib
 * stream of stored blocks inside a single IDAT chunk, so only the CRC-32 and Adler-32 checksums
 * need computing. StoredStream writes block headers as data arrives, which needs the total length
 * up front, so write_png computes it before producing any row. png_from_rgba copies packed RGBA
 * rows. png_from_dib checks a 24- or 32-bit device-independent bitmap, turns it upright, swaps
 * blue and red and decides whether the fourth byte is alpha.
 */
#include "platform/png_writer.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qx::platform {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};

// CRC-32 eight bytes at a time: table k gives the CRC of a byte followed by k zero bytes.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

// The first loop builds the byte-at-a-time table by running each byte value through eight
// single-bit steps; the second extends it, each table being the previous one run through one more
// zero byte.
constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (std::uint32_t n = 0; n < 256; ++n) {
    for (std::size_t k = 1; k < 8; ++k)
      t[k][n] = t[0][t[k - 1][n] & 0xff] ^ (t[k - 1][n] >> 8);
  }
  return t;
}

// Built at compile time, so no table is made at run time.
constexpr CrcTables kCrc = make_crc_tables();

void put_u32_be(core::Bytes& out, std::uint32_t v) {
  // PNG and zlib store these numbers most significant byte first.
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Bitmap header fields are little-endian; the caller must already have checked that the bytes read
// lie inside b.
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
  // __builtin_mul_overflow is a GCC and Clang builtin that reports whether the full product fits
  // in r.
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::size_t stored_blocks(std::size_t data_size) {
  // Even empty data needs one block, an empty final one. Otherwise the count is rounded up, so one
  // byte more than two full blocks of kStoredBlockMax takes three.
  return data_size == 0 ? 1 : (data_size + kStoredBlockMax - 1) / kStoredBlockMax;
}

// Writes a zlib stream of stored blocks whose total length is known in advance, piece by
// piece, so that image rows go straight from the bitmap into the stream.
class StoredStream {
 public:
  StoredStream(core::Bytes& out, std::size_t total) : out_(out), left_(total) {
    // The two-byte zlib header that precedes the deflate data.
    out_.push_back(0x78);
    out_.push_back(0x01);
    // append() opens blocks only for data it receives, so an empty stream gets its single empty
    // final block here.
    if (total == 0) open_block();
  }

  // The pieces must add up to exactly the total given to the constructor, because left_ decides
  // how long each block is and which one is final.
  void append(std::span<const std::uint8_t> piece) {
    // The checksum is taken over the whole piece before it is split, since the Adler-32 of the
    // data does not depend on where block headers fall.
    adler_ = adler32(piece, adler_);
    while (!piece.empty()) {
      if (in_block_ == 0) open_block();
      const std::size_t n = std::min(piece.size(), in_block_);
      out_.insert(out_.end(), piece.begin(), piece.begin() + n);
      piece = piece.subspan(n);
      in_block_ -= n;
      left_ -= n;
    }
  }

  // The zlib trailer: the Adler-32 of the uncompressed data.
  void finish() { put_u32_be(out_, adler_); }

 private:
  void open_block() {
    // Each block takes kStoredBlockMax bytes or whatever is left; the block that takes the last
    // byte is marked final in the first header byte, and nlen is the one's complement of len, as
    // the stored-block format requires.
    const auto len = static_cast<std::uint16_t>(std::min(left_, kStoredBlockMax));
    const auto nlen = static_cast<std::uint16_t>(~len);
    const std::uint8_t header[] = {
        static_cast<std::uint8_t>(len == left_ ? 0x01 : 0x00), static_cast<std::uint8_t>(len),
        static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(nlen),
        static_cast<std::uint8_t>(nlen >> 8)};
    out_.insert(out_.end(), std::begin(header), std::end(header));
    in_block_ = len;
  }

  core::Bytes& out_;
  std::size_t left_;
  std::size_t in_block_ = 0;
  // Adler-32 starts from 1.
  std::uint32_t adler_ = 1;
};

// The PNG whose image data (filter byte and RGBA for each row) the callback produces row by
// row into a scratch row; the data goes through one copy into the IDAT chunk.
template <class FillRow>
core::Bytes write_png(std::uint32_t width, std::uint32_t height, FillRow fill_row) {
  // Each row is one filter byte plus four bytes per pixel. For a 2 x 2 image, row is 9 and data is
  // 18, giving one stored block and a stream of 2 + 5 + 18 + 4 = 29 bytes.
  const std::size_t row = std::size_t{width} * 4 + 1;
  const std::size_t data_size = row * height;
  const std::size_t stream_size = 2 + 5 * stored_blocks(data_size) + data_size + 4;

  core::Bytes header;
  put_u32_be(header, width);
  put_u32_be(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace

  core::Bytes out;
  // Reserves the whole file: the signature, the IHDR chunk (12 bytes of length, type and CRC
  // around 13 data bytes), the IDAT framing with the stream, and the empty IEND chunk, so no
  // reallocation happens while rows stream in.
  out.reserve(kSignature.size() + 12 + header.size() + 12 + stream_size + 12);
  out.insert(out.end(), kSignature.begin(), kSignature.end());
  png_chunk(out, "IHDR", header);

  // The IDAT length goes before its data, which is why stream_size had to be known in advance.
  put_u32_be(out, static_cast<std::uint32_t>(stream_size));
  const std::size_t type_at = out.size();
  out.insert(out.end(), {'I', 'D', 'A', 'T'});
  StoredStream stream(out, data_size);
  // One scratch row is reused for every row; fill_row must write all width * 4 bytes after the
  // filter byte.
  core::Bytes scratch(row);
  for (std::uint32_t y = 0; y < height; ++y) {
    scratch[0] = 0;  // filter: none
    fill_row(y, scratch.data() + 1);
    stream.append(scratch);
  }
  stream.finish();
  // The chunk CRC covers type and data but not the length, hence the span starting at type_at.
  put_u32_be(out, crc32(std::span<const std::uint8_t>(out).subspan(type_at)));
  png_chunk(out, "IEND", {});
  return out;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  // The register is inverted on entry and on exit, so chained calls pass the previous result
  // straight back in.
  crc = ~crc;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 8) {
    // Eight bytes per step: the first four are folded into the register, and each byte is looked
    // up in the table for the number of bytes that follow it within the eight.
    const std::uint32_t lo = crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                    std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    crc = kCrc[7][lo & 0xff] ^ kCrc[6][(lo >> 8) & 0xff] ^ kCrc[5][(lo >> 16) & 0xff] ^
          kCrc[4][lo >> 24] ^ kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
    p += 8;
    n -= 8;
  }
  // Leftover bytes, fewer than eight, are taken one at a time.
  while (n-- > 0)
    crc = kCrc[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return ~crc;
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes, std::uint32_t adler) {
  constexpr std::uint32_t kMod = 65521;
  // 5552 bytes is the most that can be summed before the 32-bit sums could overflow.
  constexpr std::size_t kRun = 5552;
  // The running checksum splits into its two sums, so an empty input returns adler unchanged and a
  // long input can be fed in pieces.
  std::uint32_t a = adler & 0xffff;
  std::uint32_t b = adler >> 16;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), kRun);
    std::size_t i = 0;
    // Sixteen bytes at a time with independent sums: a gains their sum, b gains 16 times the
    // old a plus each byte weighted by how many of the sixteen steps it is counted in.
    for (; i + 16 <= n; i += 16) {
      std::uint32_t sum = 0;
      std::uint32_t weighted = 0;
      for (std::size_t k = 0; k < 16; ++k) {
        sum += bytes[i + k];
        weighted += static_cast<std::uint32_t>(16 - k) * bytes[i + k];
      }
      // In a group of sixteen, the first byte is added to b in all sixteen steps and the last in
      // one, hence weights 16 down to 1.
      b += 16 * a + weighted;
      a += sum;
    }
    for (; i < n; ++i) {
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
  // Only the first four characters of type are written, so it must have at least four.
  out.insert(out.end(), type.begin(), type.begin() + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32_be(out, crc32(std::span<const std::uint8_t>(out).subspan(type_at)));
}

core::Bytes zlib_stored(std::span<const std::uint8_t> data) {
  core::Bytes out;
  // The reservation is the exact stream size, as in write_png.
  out.reserve(2 + 5 * stored_blocks(data.size()) + data.size() + 4);
  StoredStream stream(out, data.size());
  stream.append(data);
  stream.finish();
  return out;
}

core::Bytes png_from_rgba(std::uint32_t width, std::uint32_t height,
                          std::span<const std::uint8_t> rgba) {
  const std::size_t row = std::size_t{width} * 4;
  return write_png(width, height, [&](std::uint32_t y, std::uint8_t* dst) {
    // rgba must hold height rows of exactly width * 4 bytes each, with no padding.
    std::memcpy(dst, rgba.data() + y * row, row);
  });
}

std::optional<core::Bytes> png_from_dib(std::span<const std::uint8_t> dib) {
  // Twenty bytes reach through the compression field, the last one read before the checks.
  if (dib.size() < 20) return std::nullopt;
  const std::uint32_t header_size = le32(dib, 0);
  const auto width = static_cast<std::int32_t>(le32(dib, 4));
  const auto height = static_cast<std::int32_t>(le32(dib, 8));
  const std::uint16_t bit_count = le16(dib, 14);
  const std::uint32_t compression = le32(dib, 16);
  // Only uncompressed bitmaps with a header of at least 40 bytes, a positive width and a non-zero
  // height are read; a negative height means the rows are stored top row first.
  if (header_size < 40 || width < 1 || height == 0 || compression != 0) return std::nullopt;
  if (bit_count != 24 && bit_count != 32) return std::nullopt;

  // The field at offset 32 counts colour-table entries of four bytes each and is read only when
  // the data reaches that far; the pixels start after header and table.
  const std::uint64_t colour_table = dib.size() >= 36 ? std::uint64_t{le32(dib, 32)} * 4 : 0;
  const std::uint64_t pixels_at = std::uint64_t{header_size} + colour_table;
  const std::uint64_t bytes_per_pixel = bit_count / 8;
  // Rows are padded to four bytes: three 24-bit pixels take 9 bytes and a stride of 12.
  const std::uint64_t stride = (bytes_per_pixel * static_cast<std::uint64_t>(width) + 3) & ~3ull;
  const std::uint64_t rows =
      static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(height)));
  const auto pixel_bytes = checked_mul(stride, rows);
  // pixels_at is checked first so that dib.size() - pixels_at cannot wrap, and the multiplication
  // has already been checked for overflow.
  if (!pixel_bytes || pixels_at > dib.size() || *pixel_bytes > dib.size() - pixels_at) {
    return std::nullopt;
  }

  const std::uint8_t* pixels = dib.data() + pixels_at;
  const std::size_t w = static_cast<std::size_t>(width);
  const bool top_down = height < 0;
  // Most programs leave the fourth byte of 32-bit bitmaps at 0: such a bitmap is opaque.
  bool opaque = bytes_per_pixel == 3;
  if (!opaque) {
    // A single non-zero fourth byte anywhere keeps the alpha channel; only when every fourth byte
    // is zero is full opacity written instead.
    std::uint8_t any = 0;
    for (std::size_t y = 0; y < rows; ++y) {
      const std::uint8_t* src = pixels + y * stride;
      for (std::size_t x = 0; x < w; ++x)
        any |= src[x * 4 + 3];
    }
    opaque = any == 0;
  }
  return write_png(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(rows),
                   [&](std::uint32_t y, std::uint8_t* dst) {
                     // PNG rows run top to bottom, so a bottom-up bitmap is read starting from its
                     // last stored row.
                     const std::uint8_t* src = pixels + (top_down ? y : rows - 1 - y) * stride;
                     if (bytes_per_pixel == 4) {
                       for (std::size_t x = 0; x < w; ++x, src += 4, dst += 4) {
                         // Bitmap pixels are stored blue, green, red and are swapped here into
                         // RGBA order.
                         dst[0] = src[2];
                         dst[1] = src[1];
                         dst[2] = src[0];
                         dst[3] = opaque ? 0xff : src[3];
                       }
                     } else {
                       for (std::size_t x = 0; x < w; ++x, src += 3, dst += 4) {
                         dst[0] = src[2];
                         dst[1] = src[1];
                         dst[2] = src[0];
                         dst[3] = 0xff;
                       }
                     }
                   });
}

}  // namespace qx::platform
