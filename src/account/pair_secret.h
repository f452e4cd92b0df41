#pragma once

// The own pair code: a six-digit code that changes every 60 seconds, derived from the pair
// secret that the account service issued at registration (time-based one-time code with
// HMAC-SHA256). The secret is kept in "pairsecret.json" with the email of its account, owner-only,
// and never goes to the log.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account/account_context.h"
#include "core/sha256.h"

namespace qx::account {

inline constexpr std::string_view kPairSecretFileName = "pairsecret.json";

struct PairCode {
  std::string code;                // six decimal digits, leading zeros kept
  std::uint32_t seconds_left = 0;  // 1 to 60: whole seconds until the code changes

  friend bool operator==(const PairCode&, const PairCode&) = default;
};

// HMAC-SHA256 of message under key (a key longer than a block is hashed first).
core::Sha256Digest hmac_sha256(std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> message);

// The code of the 60-second step that holds unix time t, for the decoded secret.
PairCode pair_code_at(std::span<const std::uint8_t> secret, std::int64_t t);

// Stores the secret for the account's email. A secret that is not hexadecimal is refused and
// nothing is written. Failures are the user's texts.
std::expected<void, std::string> save_pair_secret(const std::filesystem::path& config_dir,
                                                  std::string_view email, std::string_view secret);

// Removes "pairsecret.json" (at sign-out); a missing file is no error.
void delete_pair_secret(const std::filesystem::path& config_dir);

// The current code by the context's clock, when "pairsecret.json" holds a usable secret issued
// for exactly this email.
std::optional<PairCode> my_pair_code(const AccountContext& context, std::string_view email);

}  // namespace qx::account
