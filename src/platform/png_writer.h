#pragma once

// Images travel between machines as PNG. The clipboard gives them as device-independent bitmaps
// (DIB); this writer turns one into a PNG without compressing it: the image data goes into
// stored deflate blocks, which costs size but no time and needs no compression library.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.h"

namespace qx::platform {

// The largest stored deflate block.
inline constexpr std::size_t kStoredBlockMax = 65'535;

// The checksums of the PNG standard (chunk CRC) and of zlib (stream trailer).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);
std::uint32_t adler32(std::span<const std::uint8_t> bytes, std::uint32_t adler = 1);

// Appends one chunk: length, the 4-character type, the data, the CRC-32 of type and data.
void png_chunk(core::Bytes& out, std::string_view type, std::span<const std::uint8_t> data);

// The zlib stream of stored (uncompressed) blocks that holds data.
core::Bytes zlib_stored(std::span<const std::uint8_t> data);

// A PNG of 8-bit RGBA pixels, rows top to bottom, width * 4 bytes each; rgba must hold
// width * height * 4 bytes. Width and height are at least 1.
core::Bytes png_from_rgba(std::uint32_t width, std::uint32_t height,
                          std::span<const std::uint8_t> rgba);

// A DIB (BITMAPINFOHEADER first) of uncompressed 24- or 32-bit pixels as a PNG; none for any
// other kind of bitmap or one whose pixels do not fit in the bytes given. A 32-bit bitmap whose
// alpha bytes are all 0 is taken as opaque: most programs leave that byte unused.
std::optional<core::Bytes> png_from_dib(std::span<const std::uint8_t> dib);

}  // namespace qx::platform
