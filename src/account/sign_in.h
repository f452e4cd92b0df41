#pragma once

// Signing in to the account service, registering an account, signing out and the account
// status that the pages show. The session itself (tokens, expiry, refresh) is the session
// store's; this checks what the user typed, sends it and keeps what comes back.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_context.h"
#include "core/json.h"

namespace qx::account {

inline constexpr std::string_view kBadEmailText = "邮箱格式不对，检查一下再试";
inline constexpr std::string_view kShortPasswordText = "密码至少要 8 位";

// The reply of every account command: {"logged_in": bool, "email": text or null}.
struct AccountStatus {
  bool logged_in = false;
  std::optional<std::string> email;

  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};

// Checked before anything is sent: the email first (one '@' with something before it, a
// domain with a '.' that neither begins nor ends with one, no white space anywhere), then the
// password (at least 8 characters, not bytes).
std::expected<void, std::string> validate_credentials(std::string_view email,
                                                      std::string_view password);

// {"app": "quorvex", "email": trimmed and lower-cased, "password": as typed}.
core::JsonValue auth_request_body(std::string_view email, std::string_view password);

// Keeps the tokens of a 200 sign-in or registration reply as the session; the email is the
// reply's user email, else the one typed.
std::expected<AccountStatus, std::string> parse_auth_reply(const std::filesystem::path& config_dir,
                                                           std::string_view typed_email,
                                                           const core::JsonValue& body);

// Whether a session exists, refreshing a token that has a minute or less left. A refused
// refresh ends the session; any other failed refresh (no network) still counts as signed in.
// Never fails.
AccountStatus load_account_status(AccountContext& context, std::string_view base);

std::string auth_status_json(const AccountStatus& status);

// The blocking work of the four account commands; each gives the status reply text.
std::expected<std::string, std::string> auth_login_blocking(AccountContext& context,
                                                            std::string_view base,
                                                            std::string_view email,
                                                            std::string_view password);
std::expected<std::string, std::string> auth_register_blocking(AccountContext& context,
                                                               std::string_view base,
                                                               std::string_view email,
                                                               std::string_view password);
// Tells the service (whatever it answers), then forgets the session and the pair secret.
std::string auth_logout_blocking(AccountContext& context, std::string_view base);
std::string auth_status_blocking(AccountContext& context, std::string_view base);

}  // namespace qx::account
