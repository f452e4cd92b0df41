/*
 * Builds and reads DROPFILES blocks. dropfiles_block writes the header and zero-ended UTF-16 paths
 * followed by a closing zero unit. dropfiles_paths reads the offset and wide flag from the header
 * and splits the names, wide or narrow, at zero characters.
 */
#include "platform/dropfiles.h"

#include "core/utf16.h"

namespace qx::platform {
namespace {

void put_u32_le(core::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads four bytes little-endian without bounds checks; callers must keep at + 3 inside b.
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

}  // namespace

core::Bytes dropfiles_block(std::span<const std::string> paths) {
  core::Bytes out;
  put_u32_le(out, kDropFilesHeader);
  put_u32_le(out, 0);  // drop point x
  put_u32_le(out, 0);  // drop point y
  put_u32_le(out, 0);  // not in the non-client area
  put_u32_le(out, 1);  // wide characters
  for (const std::string& path : paths) {
    std::u16string units = core::utf8_to_utf16(path);
    units.push_back(u'\0');
    const core::Bytes bytes = core::utf16le_bytes(units);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // This is the closing zero unit; with no paths the list is this lone zero and reads back as
  // empty.
  out.insert(out.end(), {0, 0});
  return out;
}

std::vector<std::string> dropfiles_paths(std::span<const std::uint8_t> block,
                                         const NarrowNameDecoder& narrow) {
  std::vector<std::string> paths;
  if (block.size() < kDropFilesHeader) return paths;
  const std::uint32_t offset = le32(block, 0);
  const bool wide = le32(block, 16) != 0;
  // An offset equal to the size leaves nothing to read and gives no paths.
  if (offset > block.size()) return paths;
  auto rest = block.subspan(offset);
  if (wide) {
    std::u16string name;
    // Stepping by two and stopping at i + 1 drops an odd trailing byte; the bytes 0x41 0x00 form
    // the unit 'A'.
    for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
      const auto unit = static_cast<char16_t>(rest[i] | rest[i + 1] << 8);
      if (unit != 0) {
        name.push_back(unit);
        continue;
      }
      if (name.empty()) return paths;  // the list's closing zero
      paths.push_back(core::utf16_to_utf8(name));
      name.clear();
    }
    // A last name without its zero ending is still kept.
    if (!name.empty()) paths.push_back(core::utf16_to_utf8(name));
  } else {
    core::Bytes name;
    for (std::uint8_t byte : rest) {
      if (byte != 0) {
        name.push_back(byte);
        continue;
      }
      if (name.empty()) return paths;
      paths.push_back(narrow(name));
      name.clear();
    }
    if (!name.empty()) paths.push_back(narrow(name));
  }
  return paths;
}

}  // namespace qx::platform
