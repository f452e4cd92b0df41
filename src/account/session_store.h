#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_context.h"

namespace qx::account {

// The signed-in account, kept in "auth.json" of the configuration folder.
struct AuthSession {
  std::string email;
  std::string access_token;
  std::string refresh_token;

  friend bool operator==(const AuthSession&, const AuthSession&) = default;
};

inline constexpr std::string_view kSessionFileName = "auth.json";

// The stored session; none unless "auth.json" holds all three members as non-empty texts.
std::optional<AuthSession> load_session(const std::filesystem::path& config_dir);

// Stores the session (owner-only, replacing the file whole); fails with a user text.
std::expected<void, std::string> save_session(const std::filesystem::path& config_dir,
                                              const AuthSession& session);

// Removes "auth.json"; a missing file is no error.
void delete_session(const std::filesystem::path& config_dir);

// The "exp" of an access token (seconds since 1970), read from its middle, base64url-encoded
// part. The signature is not examined: the service checks tokens, this only tells when to
// refresh one. None when the token has no readable "exp".
std::optional<std::int64_t> token_expiry(std::string_view access_token);

// Spends the session's refresh token for new tokens and stores them (keeping the email).
// Refreshes are serialised within the process: a caller whose refresh token was spent by another
// caller in the meantime gets the stored result instead of spending the token again, and a
// caller whose session was removed meanwhile gets kSessionExpiredText.
std::expected<AuthSession, std::string> refresh_session(AccountContext& context,
                                                        std::string_view base,
                                                        const AuthSession& session);

struct RefreshFailure {
  bool session_ended = false;  // the service refused the refresh and the session was removed
  std::string text;
};

// refresh_session, and when the service refuses the refresh, the end of that session:
// "auth.json" is removed unless it meanwhile holds another sign-in.
std::expected<AuthSession, RefreshFailure> refresh_or_end_session(AccountContext& context,
                                                                  std::string_view base,
                                                                  const AuthSession& session);

// An access token that stays good for more than 60 seconds by the context's clock, refreshing
// the session when needed. When a refresh cannot be had for another reason (no network, a
// server error) the old token is given and the service's answer to it decides.
std::expected<std::string, std::string> ensure_access_token(AccountContext& context,
                                                            std::string_view base);

// Whether a token has more than 60 seconds left at `now`.
bool token_outlives_a_minute(std::string_view access_token, std::int64_t now);

}  // namespace qx::account
