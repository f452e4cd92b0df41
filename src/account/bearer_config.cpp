/*
 * Writes the curl configuration that carries one request's bearer header, and ties the file's life
 * to a move-only object. create checks the token and builds a name from the process id, the
 * caller's counter and 16 random bytes. It writes the file through write_new_private_file and
 * hands the path to the object, whose destructor deletes it.
 */
#include "account/bearer_config.h"

#include <fmt/core.h>

#include <array>
#include <system_error>
#include <utility>

#include "core/hex.h"
#include "core/new_private_file.h"
#include "core/nonce.h"

namespace qx::account {

bool is_safe_bearer_token(std::string_view token) {
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    // A quote or backslash would end or escape the quoted header value, and a control character
    // such as a newline would start a new configuration line.
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

std::expected<BearerConfigFile, std::string> BearerConfigFile::create(
    const std::filesystem::path& dir, std::uint64_t counter, std::string_view token) {
  if (!is_safe_bearer_token(token)) {
    return std::unexpected("access token holds characters that cannot go into a curl header");
  }
  // The temporary folder is shared with other users: a name nobody can guess, created only if
  // it does not exist yet and never through a link, keeps anyone from planting the file.
  std::array<std::uint8_t, 16> random{};
  // With no random source the name would be guessable, so creation fails instead.
  if (!core::fill_os_random(random)) return std::unexpected("no random source for a file name");
  auto path = dir / fmt::format("quorvex-curl-{}-{}-{}.conf", core::current_process_id(), counter,
                                core::hex_encode(random));
  const std::string content = fmt::format("header = \"Authorization: Bearer {}\"\n", token);
  if (const std::error_code error = core::write_new_private_file(path, content)) {
    return std::unexpected(error.message());
  }
  BearerConfigFile file(std::move(path));
  return file;
}

// The moved-from object is left with an empty path, so only one object ever removes the file.
BearerConfigFile::BearerConfigFile(BearerConfigFile&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

BearerConfigFile& BearerConfigFile::operator=(BearerConfigFile&& other) noexcept {
  if (this != &other) {
    // The file this object held is removed before it takes the other's path.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

BearerConfigFile::~BearerConfigFile() {
  remove();
}

void BearerConfigFile::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  // A failed removal is ignored. The path is still cleared, so later calls and the destructor do
  // nothing.
  std::filesystem::remove(path_, ignored);
  path_.clear();
}

}  // namespace qx::account
