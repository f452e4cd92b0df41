/*
 * Checks a downloaded package against the size and SHA-256 from the manifest and returns its
 * bytes. The file's size is compared first, so a wrong-sized file is refused before it is read.
 * The file is then read whole, its length checked again and its hex digest compared. Each failure
 * becomes a PackageProblem whose flag tells whether reading failed or the content was refused.
 */
#include "updater/package_check.h"

#include <fmt/core.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/hex.h"
#include "core/sha256.h"

namespace qx::updater {
namespace {

// The flag is set here, so the file stays on disk and the user sees only the system's reason.
PackageProblem unreadable(const std::error_code& error) {
  return {true, fmt::format("读不了下载的文件：{}", error.message())};
}

// Appends to the reason that the download was deleted and the current version is unchanged.
PackageProblem rejected(std::string_view reason) {
  return {false, fmt::format("{}，已删掉这次下载，当前版本没有被改动", reason)};
}

PackageProblem size_mismatch(std::uint64_t expected, std::uint64_t actual) {
  return {false, package_size_mismatch_text(expected, actual)};
}

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only bad() counts as a failure here; reaching the end of the file is how the read normally
  // ends.
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return content;
}

}  // namespace

// The same text that size_mismatch puts in a PackageProblem, for callers that find the mismatch on
// their own.
std::string package_size_mismatch_text(std::uint64_t expected, std::uint64_t actual) {
  return rejected(
             fmt::format("下载的安装包大小对不上（应为 {} 字节，实际 {} 字节）", expected, actual))
      .text;
}

std::expected<std::string, PackageProblem> read_verified_package(const std::filesystem::path& path,
                                                                 std::uint64_t expected_size,
                                                                 std::string_view expected_sha256) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return std::unexpected(unreadable(error));
  if (size != expected_size) return std::unexpected(size_mismatch(expected_size, size));

  auto content = read_whole(path);
  if (!content) return std::unexpected(unreadable(content.error()));
  // The file may have changed since its size was taken; the bytes in hand are what counts.
  if (content->size() != expected_size) {
    return std::unexpected(size_mismatch(expected_size, content->size()));
  }
  if (core::hex_encode(core::sha256_digest(*content)) != expected_sha256) {
    return std::unexpected(rejected("下载的安装包校验没通过（内容可能损坏或被篡改）"));
  }
  return std::move(*content);
}

}  // namespace qx::updater
