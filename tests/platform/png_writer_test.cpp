/*
 * Tests `png_from_dib`, which turns an uncompressed 24- or 32-bit bitmap with a `BITMAPINFOHEADER`
 * into a PNG whose image data sits in stored (uncompressed) zlib blocks. It also tests the
 * `zlib_stored`, `crc32` and `adler32` helpers behind it. `make_dib` builds inputs, `chunks_of`
 * splits output while checking the signature and CRCs, and `decode_rgba` decodes it independently
 * with gdk-pixbuf.
 */
#include "platform/png_writer.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace qx::platform {
namespace {

using core::Bytes;

// Writes the low byte first, as the bitmap header's fields are little-endian.
void put_le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads the big-endian lengths and CRCs PNG uses.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// A BITMAPINFOHEADER followed by the given pixel rows (already padded to 4 bytes each).
Bytes make_dib(std::int32_t width, std::int32_t height, std::uint16_t bits, const Bytes& pixels,
               std::uint32_t compression = 0, std::uint32_t colours_used = 0) {
  Bytes dib;
  put_le32(dib, 40);
  put_le32(dib, static_cast<std::uint32_t>(width));
  put_le32(dib, static_cast<std::uint32_t>(height));
  dib.push_back(1), dib.push_back(0);  // planes
  dib.push_back(static_cast<std::uint8_t>(bits)), dib.push_back(0);
  put_le32(dib, compression);
  // The image-size field counts the padded pixel bytes.
  put_le32(dib, static_cast<std::uint32_t>(pixels.size()));
  put_le32(dib, 0), put_le32(dib, 0);
  put_le32(dib, colours_used);
  put_le32(dib, 0);
  // The colour table of four-byte entries is placed, zeroed, between the header and the pixels, so
  // the pixels move back by 4 × `colours_used` bytes.
  dib.insert(dib.end(), colours_used * 4, 0);
  dib.insert(dib.end(), pixels.begin(), pixels.end());
  return dib;
}

struct Chunk {
  std::string type;
  Bytes data;
};

// Splits a PNG into its chunks, checking the signature and every CRC on the way.
std::vector<Chunk> chunks_of(const Bytes& png) {
  std::vector<Chunk> out;
  EXPECT_EQ(Bytes(png.begin(), png.begin() + 8),
            (Bytes{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a}));
  std::size_t at = 8;
  // Each chunk is 12 bytes of overhead (length, type, CRC) plus its data, and the CRC covers the
  // type and the data.
  while (at + 12 <= png.size()) {
    const std::uint32_t len = be32(png, at);
    Chunk c{std::string(png.begin() + at + 4, png.begin() + at + 8),
            Bytes(png.begin() + at + 8, png.begin() + at + 8 + len)};
    EXPECT_EQ(be32(png, at + 8 + len),
              crc32(std::span<const std::uint8_t>(png).subspan(at + 4, 4 + len)))
        << c.type;
    out.push_back(std::move(c));
    at += 12 + len;
  }
  // Every byte must belong to a chunk, with nothing left over.
  EXPECT_EQ(at, png.size());
  return out;
}

// The pixels a real PNG decoder reads from png, as RGBA rows.
Bytes decode_rgba(const Bytes& png, int& width, int& height) {
  // `g_object_unref` is the deleter, so the loader and the pixbuf it owns are released on every
  // return.
  std::unique_ptr<GdkPixbufLoader, void (*)(void*)> loader(gdk_pixbuf_loader_new(), g_object_unref);
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error) &&
                  gdk_pixbuf_loader_close(loader.get(), &error);
  if (!ok) {
    ADD_FAILURE() << (error ? error->message : "decoder refused the PNG");
    if (error) g_error_free(error);
    return {};
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  width = gdk_pixbuf_get_width(pixbuf);
  height = gdk_pixbuf_get_height(pixbuf);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  Bytes out;
  for (int y = 0; y < height; ++y) {
    // Only width × 4 bytes are copied from each row, dropping the decoder's row-stride padding.
    out.insert(out.end(), pixels + y * stride, pixels + y * stride + width * 4);
  }
  return out;
}

TEST(PngFromDib, TwoPixelBottomUpDibMatchesTheExactLayout) {
  // (B, G, R) = (0, 0, 255) then (255, 0, 0), padded to 8 bytes.
  const Bytes dib = make_dib(2, 1, 24, {0, 0, 255, 255, 0, 0, 0, 0});
  const auto png = png_from_dib(dib);
  ASSERT_TRUE(png);
  const auto chunks = chunks_of(*png);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  // Width 2 and height 1 as big-endian, bit depth 8, colour type 6 (RGBA), and zero compression,
  // filter and interlace.
  EXPECT_EQ(chunks[0].data, (Bytes{0, 0, 0, 2, 0, 0, 0, 1, 8, 6, 0, 0, 0}));
  EXPECT_EQ(chunks[1].type, "IDAT");
  // Filter byte 0, then the pixels with BGR turned to RGB and alpha set to 255.
  const Bytes image = {0x00, 255, 0, 0, 255, 0, 0, 255, 255};
  // The zlib header 78 01 is followed by one final stored block: 0x01, LEN 9 little-endian, and
  // NLEN as its complement.
  Bytes stream = {0x78, 0x01, 0x01, 0x09, 0x00, 0xf6, 0xff};
  stream.insert(stream.end(), image.begin(), image.end());
  const std::uint32_t adler = adler32(image);
  for (int shift : {24, 16, 8, 0})
    stream.push_back(static_cast<std::uint8_t>(adler >> shift));
  EXPECT_EQ(chunks[1].data, stream);
  EXPECT_EQ(chunks[2].type, "IEND");
  EXPECT_TRUE(chunks[2].data.empty());
  // The 63 fixed bytes are the 8-byte signature, IHDR (25), the IDAT overhead (12), IEND (12), the
  // 2-byte zlib header and the 4-byte Adler-32.
  EXPECT_EQ(png->size(), 9u + 5u + 63u);  // image data, one block header, the fixed part
}

TEST(PngFromDib, RowOrderAndAlphaAsADecoderReadsThem) {
  struct Case {
    const char* name;
    std::int32_t height;
    std::uint16_t bits;
    Bytes pixels;    // two rows of one pixel, as stored
    Bytes expected;  // RGBA, top row first
  };
  // A positive height stores the bottom row first, so the second stored pixel decodes as the top
  // one. With 32 bits, all-zero alpha means opaque, but once any alpha is non-zero the values are
  // kept as they are, zero included.
  const Case cases[] = {
      {"24-bit bottom-up", 2, 24, {1, 2, 3, 0, 4, 5, 6, 0}, {6, 5, 4, 255, 3, 2, 1, 255}},
      {"24-bit top-down", -2, 24, {1, 2, 3, 0, 4, 5, 6, 0}, {3, 2, 1, 255, 6, 5, 4, 255}},
      {"32-bit unused alpha is opaque",
       -2,
       32,
       {1, 2, 3, 0, 4, 5, 6, 0},
       {3, 2, 1, 255, 6, 5, 4, 255}},
      {"32-bit alpha kept", -2, 32, {1, 2, 3, 0, 4, 5, 6, 128}, {3, 2, 1, 0, 6, 5, 4, 128}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto png = png_from_dib(make_dib(1, c.height, c.bits, c.pixels));
    ASSERT_TRUE(png);
    int width = 0, height = 0;
    EXPECT_EQ(decode_rgba(*png, width, height), c.expected);
    EXPECT_EQ(width, 1);
    EXPECT_EQ(height, 2);
  }
}

TEST(PngFromDib, LargeImageSpansStoredBlocksAndDecodes) {
  // 128 x 129 pixels: 129 rows of 513 bytes make 66,177 bytes of image data, two blocks.
  const int w = 128, h = 129;
  Bytes pixels;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      pixels.insert(pixels.end(), {std::uint8_t(x), std::uint8_t(y), 7});
  }
  const auto png = png_from_dib(make_dib(w, -h, 24, pixels));
  ASSERT_TRUE(png);
  int width = 0, height = 0;
  const Bytes rgba = decode_rgba(*png, width, height);
  ASSERT_EQ(rgba.size(), std::size_t(w * h * 4));
  EXPECT_EQ(rgba[(5 * w + 9) * 4 + 0], 7);  // R from the third stored byte
  EXPECT_EQ(rgba[(5 * w + 9) * 4 + 1], 5);  // G: the row
  EXPECT_EQ(rgba[(5 * w + 9) * 4 + 2], 9);  // B: the column
  // 129 × 513 = 66,177 bytes exceeds one stored block's limit of 65,535, so two 5-byte block
  // headers are added to the 63 fixed bytes.
  EXPECT_EQ(png->size(), std::size_t(h * (w * 4 + 1)) + 2 * 5 + 63);
}

TEST(PngFromDib, RefusesBitmapsItCannotConvert) {
  const Bytes two_pixels = {0, 0, 255, 255, 0, 0, 0, 0};
  Bytes truncated = make_dib(2, 1, 24, two_pixels);
  truncated.pop_back();
  // Width and height this large make width × height × 4 overflow.
  Bytes huge = make_dib(0x7fffffff, -0x7fffffff - 1, 32, two_pixels);
  const struct {
    const char* name;
    Bytes dib;
  } cases[] = {
      {"too short", Bytes(19, 0)},
      {"8-bit", make_dib(2, 1, 8, two_pixels)},
      {"16-bit", make_dib(2, 1, 16, two_pixels)},
      {"bit fields", make_dib(2, 1, 32, Bytes(8, 0), 3)},
      {"zero width", make_dib(0, 1, 24, two_pixels)},
      {"zero height", make_dib(2, 0, 24, two_pixels)},
      {"truncated pixels", truncated},
      {"size overflows", huge},
  };
  // Each case is refused as a whole: there is too little header, the bit depth is unsupported,
  // compression is bit fields, a dimension is zero, the pixels are short, or the size overflows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(png_from_dib(c.dib));
  }
  // A header smaller than BITMAPINFOHEADER, and a colour-table count whose size overflows.
  Bytes small = make_dib(2, 1, 24, two_pixels);
  // A header-size field of 12 is below the 40 of `BITMAPINFOHEADER`.
  small[0] = 12;
  EXPECT_FALSE(png_from_dib(small));
  Bytes colours = make_dib(2, 1, 24, two_pixels);
  colours[32] = 1;  // a colour table that would push the pixels past the end
  EXPECT_FALSE(png_from_dib(colours));
  // A colour count of 0xFFFFFFFF makes the table size overflow.
  std::memset(colours.data() + 32, 0xff, 4);
  EXPECT_FALSE(png_from_dib(colours));
  // With its table present, the same bitmap converts.
  EXPECT_TRUE(png_from_dib(make_dib(2, 1, 24, two_pixels, 0, 1)));
}

TEST(ZlibStored, BlockBoundaries) {
  // Empty input still yields one final block with LEN 0 and NLEN ffff, followed by the Adler-32 of
  // nothing, which is 1.
  const Bytes empty_stream = zlib_stored({});
  EXPECT_EQ(empty_stream, (Bytes{0x78, 0x01, 0x01, 0x00, 0x00, 0xff, 0xff, 0, 0, 0, 1}));

  const Bytes data(65'536, 0xab);
  const Bytes stream = zlib_stored(data);
  // 65,536 bytes split as a full 65,535-byte block plus a 1-byte final block.
  ASSERT_EQ(stream.size(), 2u + 5 + 65'535 + 5 + 1 + 4);
  EXPECT_EQ(Bytes(stream.begin() + 2, stream.begin() + 7), (Bytes{0x00, 0xff, 0xff, 0x00, 0x00}));
  const std::size_t second = 7 + 65'535;
  // The second block has its final flag set, LEN 1, NLEN fffe, and then the single data byte.
  EXPECT_EQ(Bytes(stream.begin() + second, stream.begin() + second + 6),
            (Bytes{0x01, 0x01, 0x00, 0xfe, 0xff, 0xab}));
}

TEST(Checksums, KnownValues) {
  const std::string text = "123456789";
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // These are the standard check values for the nine digits "123456789".
  EXPECT_EQ(crc32(bytes), 0xcbf43926u);
  EXPECT_EQ(adler32(bytes), 0x091e01deu);
  // Long runs exercise the deferred modulo.
  const Bytes ones(100'000, 0xff);
  // The reference takes the modulo after every byte, so it matches however far `adler32` defers
  // its reductions.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t x : ones)
    a = (a + x) % 65521, b = (b + a) % 65521;
  EXPECT_EQ(adler32(ones), b << 16 | a);
}

}  // namespace
}  // namespace qx::platform
