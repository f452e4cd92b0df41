/*
 * Checks the page hashes of a 64-bit Mach-O executable held in memory against its embedded code
 * signature. find_signature walks the load commands to find the signature's range in the file, and
 * find_code_directory locates the CodeDirectory blob in that range. check_code_signature hashes
 * each page with SHA-256 and compares it with the stored slot. Header fields are read through
 * bounds-checked helpers that give nothing past the end, so a truncated file yields an error text.
 * The result is the number of pages checked.
 */
#include "updater/code_signature.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "core/sha256.h"

namespace qx::updater {
namespace {

constexpr std::uint32_t kMachO64Magic = 0xFEEDFACF;
constexpr std::uint32_t kCodeSignatureCommand = 0x1D;
constexpr std::uint32_t kEmbeddedSignatureMagic = 0xFADE0CC0;
constexpr std::uint32_t kCodeDirectoryMagic = 0xFADE0C02;
constexpr std::uint8_t kSha256HashType = 2;

std::optional<std::uint8_t> byte_at(std::string_view bytes, std::uint64_t offset) {
  if (offset >= bytes.size()) return std::nullopt;
  return static_cast<std::uint8_t>(bytes[offset]);
}

std::optional<std::uint32_t> read32(std::string_view bytes, std::uint64_t offset, bool big_endian) {
  // The bound test cannot overflow because offset is compared with size before size - offset is
  // taken; offset 10 in a 12-byte view fails, since only 2 bytes remain.
  if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // Bytes are shifted in from the top: little-endian takes them in the order 3, 2, 1, 0, and
    // big-endian in the order 0, 1, 2, 3.
    const auto b = static_cast<std::uint8_t>(bytes[offset + (big_endian ? i : 3 - i)]);
    value = value << 8 | b;
  }
  return value;
}

std::optional<std::uint32_t> le32(std::string_view bytes, std::uint64_t offset) {
  return read32(bytes, offset, false);
}

std::optional<std::uint32_t> be32(std::string_view bytes, std::uint64_t offset) {
  return read32(bytes, offset, true);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Clamps to the largest value instead of wrapping, so a huge page size never yields a small page
  // start that would pass the range checks.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

std::unexpected<std::string> fail(std::string_view reason) {
  return std::unexpected(std::string(reason));
}

struct SignatureLocation {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

std::expected<SignatureLocation, std::string> find_signature(std::string_view file) {
  // The header is 32 bytes with the command count at offset 16, so this le32 cannot fail after the
  // size test and is dereferenced unchecked.
  if (file.size() < 32 || le32(file, 0) != kMachO64Magic) return fail("不是有效的 Mac 应用文件");
  const std::uint32_t commands = *le32(file, 16);
  if (commands == 0) return fail("没有找到代码签名");

  std::optional<SignatureLocation> found;
  std::uint64_t offset = 32;
  for (std::uint32_t i = 0; i < commands; ++i) {
    const auto command = le32(file, offset);
    const auto size = le32(file, offset + 4);
    if (!command || !size) return fail("加载命令不完整");
    if (*command == kCodeSignatureCommand) {
      const auto data_offset = le32(file, offset + 8);
      const auto data_size = le32(file, offset + 12);
      if (!data_offset || !data_size) return fail("签名位置缺失");
      found = SignatureLocation{*data_offset, *data_size};  // the last one counts
    }
    // A size of 0 would leave offset unchanged, and each later pass would read the same command
    // again.
    if (*size == 0) return fail("加载命令长度为 0");
    // offset is 64 bits, so adding command sizes cannot wrap; once it runs past the end, le32
    // fails on the next pass.
    offset += *size;
  }
  // The signature range must lie inside the file; the sum is taken in 64 bits, so offset + size
  // cannot wrap.
  if (!found || file.size() < std::uint64_t{found->offset} + found->size) {
    return fail("没有找到代码签名");
  }
  return *found;
}

std::expected<std::string_view, std::string> find_code_directory(std::string_view block) {
  if (be32(block, 0) != kEmbeddedSignatureMagic) return fail("签名结构不对");
  const auto blobs = be32(block, 8);
  if (!blobs) return fail("签名结构不完整");
  for (std::uint32_t i = 0; i < *blobs; ++i) {
    // Index entries are 8 bytes (type, then offset) after a 12-byte header; for example, entry 2
    // starts at 12 + 16 = 28.
    const std::uint64_t entry = 12 + std::uint64_t{i} * 8;
    const auto type = be32(block, entry);
    const auto offset = be32(block, entry + 4);
    if (!type || !offset) return fail("签名目录不完整");
    // The first entry of type 0 is taken. An offset past the block gives an empty view, which then
    // fails the magic check.
    if (*type == 0) return block.substr(std::min<std::size_t>(*offset, block.size()));
  }
  return fail("签名里没有 CodeDirectory");
}

}  // namespace

std::expected<std::uint32_t, std::string> check_code_signature(std::string_view file) {
  const auto location = find_signature(file);
  if (!location) return std::unexpected(location.error());
  const auto directory = find_code_directory(file.substr(location->offset, location->size));
  if (!directory) return std::unexpected(directory.error());
  const std::string_view cd = *directory;

  if (be32(cd, 0) != kCodeDirectoryMagic) return fail("CodeDirectory 结构不对");
  const auto hash_offset = be32(cd, 16);
  const auto slots = be32(cd, 28);
  const auto code_limit = be32(cd, 32);
  const auto hash_size = byte_at(cd, 36);
  const auto hash_type = byte_at(cd, 37);
  const auto page_shift = byte_at(cd, 39);
  if (!hash_offset || !slots || !code_limit || !hash_size || !hash_type || !page_shift) {
    return fail("CodeDirectory 不完整");
  }
  if (*hash_type != kSha256HashType) return fail("签名不是 SHA-256");
  // A shift of 64 or more is undefined for <<, so it becomes the largest value; page 0 then runs
  // up to code_limit, and any further slot fails the start > end test.
  const std::uint64_t page_size = *page_shift >= 64 ? std::numeric_limits<std::uint64_t>::max()
                                                    : std::uint64_t{1} << *page_shift;

  std::uint32_t mismatches = 0;
  for (std::uint64_t i = 0; i < *slots; ++i) {
    // hash_offset is widened to 64 bits before the addition; for example, slot 3 of 32-byte hashes
    // at hash offset 100 starts at 196.
    const std::uint64_t stored_at = *hash_offset + i * *hash_size;
    if (stored_at > cd.size() || cd.size() - stored_at < *hash_size) {
      return fail("签名哈希表不完整");
    }
    const std::uint64_t start = saturating_mul(i, page_size);
    // The last page is cut at code_limit: with 4096-byte pages and code_limit 10000, slot 2 covers
    // bytes 8192 to 10000.
    const std::uint64_t end =
        std::min<std::uint64_t>(saturating_mul(i + 1, page_size), *code_limit);
    if (start > end || file.size() < end) return fail("文件比签名覆盖范围短");
    bool matches = false;
    // Only 32-byte hashes are compared; any other hash size counts every page as a mismatch.
    if (*hash_size == 32) {
      const core::Sha256Digest digest = core::sha256_digest(file.substr(start, end - start));
      matches = std::memcmp(digest.data(), cd.data() + stored_at, digest.size()) == 0;
    }
    if (!matches) ++mismatches;
  }
  // Every slot is checked before failing, so the message reports how many of the pages differ.
  if (mismatches != 0) return fail(fmt::format("{}/{} 页内容与签名对不上", mismatches, *slots));
  return *slots;
}

}  // namespace qx::updater
