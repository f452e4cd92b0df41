#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qx::account {

// Whether a token can go inside the quoted header line of a curl configuration without
// changing what the configuration says: no quote, backslash or control character.
bool is_safe_bearer_token(std::string_view token);

// The curl configuration file that carries the Authorization header of one request, so the
// token never shows in the process list. It is created exclusively and owner-only under an
// unpredictable name, and removed when the object ends.
class BearerConfigFile {
 public:
  // Writes `header = "Authorization: Bearer <token>"` into a new file in dir. Fails (with the
  // reason, for the log) for an unsafe token or a file that cannot be written.
  static std::expected<BearerConfigFile, std::string> create(const std::filesystem::path& dir,
                                                             std::uint64_t counter,
                                                             std::string_view token);

  BearerConfigFile(BearerConfigFile&& other) noexcept;
  BearerConfigFile& operator=(BearerConfigFile&& other) noexcept;
  BearerConfigFile(const BearerConfigFile&) = delete;
  BearerConfigFile& operator=(const BearerConfigFile&) = delete;
  ~BearerConfigFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit BearerConfigFile(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();

  std::filesystem::path path_;
};

}  // namespace qx::account
