/*
 * Checks typed credentials, sends sign-in, registration and sign-out requests, and reports account
 * status as JSON text. A sign-in or registration runs in order: validate_credentials, then
 * http_request with auth_request_body, then parse_auth_reply, which saves the returned tokens as
 * the session. Status comes from the stored session; a token near expiry is refreshed through the
 * session store first. Sign-out revokes the stored refresh token, deletes the session and pair
 * secret, then reports status again.
 */
#include "account/sign_in.h"

#include "account/api_errors.h"
#include "account/http_request.h"
#include "account/pair_secret.h"
#include "account/service_api.h"
#include "account/session_store.h"
#include "core/utf16.h"
#include "core/white_space.h"

namespace qx::account {
namespace {

constexpr std::string_view kAppWord = "quorvex";

bool has_white_space(std::string_view text) {
  // Every white-space character lies in the basic plane, so surrogate halves never match.
  for (const char16_t unit : core::utf8_to_utf16(text)) {
    if (core::is_white_space(unit)) return true;
  }
  return false;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so code points are counted
// rather than bytes: "pässwort" is 9 bytes but counts 8.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text) {
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Changes ASCII letters only. Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so they
// pass through untouched and the text stays valid UTF-8.
std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Shared by sign-in and registration, which differ only in the operation. Validation comes first,
// so nothing is sent for bad input. Any status other than 200 becomes the service's error text. A
// 200 reply is kept as the session before the status JSON is returned.
std::expected<std::string, std::string> sign_in_with(AccountContext& context, std::string_view base,
                                                     const service::Operation& operation,
                                                     std::string_view email,
                                                     std::string_view password) {
  if (auto valid = validate_credentials(email, password); !valid) {
    return std::unexpected(valid.error());
  }
  const auto reply = http_request(context, base, operation.path, operation.method, std::nullopt,
                                  auth_request_body(email, password));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    return std::unexpected(account_api_error_text(reply->status, reply->body));
  }
  const auto status = parse_auth_reply(context.config_dir, email, reply->body);
  if (!status) return std::unexpected(status.error());
  return auth_status_json(*status);
}

}  // namespace

std::expected<void, std::string> validate_credentials(std::string_view email,
                                                      std::string_view password) {
  const std::size_t at = email.find('@');
  bool valid = at != std::string_view::npos && at > 0;
  if (valid) {
    const std::string_view domain = email.substr(at + 1);
    valid = domain.find('.') != std::string_view::npos && !domain.starts_with('.') &&
            !domain.ends_with('.');
  }
  // The email is judged before the password, so when both are bad only the email text is returned.
  if (!valid || has_white_space(email)) return std::unexpected(std::string(kBadEmailText));
  if (character_count(password) < 8) return std::unexpected(std::string(kShortPasswordText));
  return {};
}

core::JsonValue auth_request_body(std::string_view email, std::string_view password) {
  return core::json_object({{"app", kAppWord},
                            {"email", lower_case(core::trim_white_space(email))},
                            {"password", password}});
}

// Both tokens must be non-empty strings, or the sign-in fails and nothing is saved. The fallback
// email is the typed text as passed in, neither trimmed nor lower-cased here.
std::expected<AccountStatus, std::string> parse_auth_reply(const std::filesystem::path& config_dir,
                                                           std::string_view typed_email,
                                                           const core::JsonValue& body) {
  auto access = core::json_get_string(body, "access_token");
  auto refresh = core::json_get_string(body, "refresh_token");
  if (!access || access->empty() || !refresh || refresh->empty()) {
    return std::unexpected(std::string(kIncompleteReplyText));
  }
  std::string email(typed_email);
  if (const core::JsonValue* user = core::json_get(body, "user")) {
    if (auto given = core::json_get_string(*user, "email")) email = std::move(*given);
  }
  const AuthSession session{email, std::move(*access), std::move(*refresh)};
  // The service accepted the sign-in, but a session that cannot be stored still turns the whole
  // command into a failure.
  if (auto saved = save_session(config_dir, session); !saved) {
    return std::unexpected(saved.error());
  }
  return AccountStatus{true, std::move(email)};
}

// Gives logged out when no session is stored. A token with more than 60 seconds left answers from
// the stored email without any request. Otherwise a refresh runs: a refused one reports logged
// out, while any other failure keeps the old email as signed in.
AccountStatus load_account_status(AccountContext& context, std::string_view base) {
  const auto session = load_session(context.config_dir);
  if (!session) return {};
  if (token_outlives_a_minute(session->access_token, context.clock())) {
    return {true, session->email};
  }
  const auto refreshed = refresh_or_end_session(context, base, *session);
  if (refreshed) return {true, refreshed->email};
  if (refreshed.error().session_ended) return {};
  return {true, session->email};
}

std::string auth_status_json(const AccountStatus& status) {
  return core::to_pretty_json(core::json_object(
      {{"logged_in", status.logged_in},
       {"email", status.email ? core::JsonValue(*status.email) : core::JsonValue(nullptr)}}));
}

std::expected<std::string, std::string> auth_login_blocking(AccountContext& context,
                                                            std::string_view base,
                                                            std::string_view email,
                                                            std::string_view password) {
  return sign_in_with(context, base, service::sign_in(), email, password);
}

std::expected<std::string, std::string> auth_register_blocking(AccountContext& context,
                                                               std::string_view base,
                                                               std::string_view email,
                                                               std::string_view password) {
  return sign_in_with(context, base, service::register_account(), email, password);
}

// The sign-out reply is discarded, so local state is always removed, even offline. The final
// status comes from load_account_status and shows logged out once the session file is gone.
std::string auth_logout_blocking(AccountContext& context, std::string_view base) {
  // Only a stored session has a refresh token for the service to revoke.
  if (const auto session = load_session(context.config_dir)) {
    const auto operation = service::sign_out();
    (void)http_request(context, base, operation.path, operation.method, std::nullopt,
                       core::json_object({{"refresh_token", session->refresh_token}}));
  }
  delete_session(context.config_dir);
  delete_pair_secret(context.config_dir);
  return auth_status_json(load_account_status(context, base));
}

std::string auth_status_blocking(AccountContext& context, std::string_view base) {
  return auth_status_json(load_account_status(context, base));
}

}  // namespace qx::account
