/*
 * Keeps the signed-in session on disk and renews its access token. The session is a JSON file with
 * email, access token and refresh token, and load_session treats any missing, empty or unreadable
 * field as no session. token_expiry decodes the token's middle part only to read its "exp" claim,
 * and token_outlives_a_minute decides whether the token is sent as is. Refreshes run through
 * refresh_locked under context.refresh_mutex, which rereads the stored session so that concurrent
 * callers spend a refresh token only once; refresh_or_end_session deletes the session when the
 * service refuses the refresh.
 */
#include "account/session_store.h"

#include <fmt/core.h>

#include <mutex>

#include "account/api_errors.h"
#include "account/http_request.h"
#include "account/numbers.h"
#include "account/service_api.h"
#include "core/json.h"
#include "core/private_file.h"
#include "core/utf8.h"

namespace qx::account {
namespace {

// A token has to stay good for longer than this to be sent without a refresh.
constexpr std::int64_t kTokenMargin = 60;

std::filesystem::path session_path(const std::filesystem::path& config_dir) {
  return config_dir / kSessionFileName;
}

// Maps the URL-safe alphabet to 0 to 63: A to Z give 0 to 25, a to z give 26 to 51, digits give 52
// to 61, '-' gives 62 and '_' gives 63.
std::optional<std::uint8_t> base64url_digit(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0' + 52);
  if (c == '-') return 62;
  if (c == '_') return 63;
  return std::nullopt;
}

// URL-safe base64 with optional padding; "=" ends the data.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto digit = base64url_digit(c);
    if (!digit) return std::nullopt;
    // Each character adds six bits; after four characters the 24 bits give three bytes.
    bits = (bits << 6) | *digit;
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  switch (count) {
    case 0:
      break;
    // Two leftover characters hold 12 bits, and their top 8 form one byte.
    case 2:
      out += static_cast<char>((bits >> 4) & 0xFF);
      break;
    // Three leftover characters hold 18 bits, which give two bytes: "TWE" decodes to "Ma".
    case 3:
      out += static_cast<char>((bits >> 10) & 0xFF);
      out += static_cast<char>((bits >> 2) & 0xFF);
      break;
    default:
      return std::nullopt;  // a lone character carries less than a byte
  }
  return out;
}

std::optional<std::string> non_empty_string(const core::JsonValue& object, std::string_view key) {
  auto text = core::json_get_string(object, key);
  // An empty string counts as absent, so an empty token never passes as part of a session.
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Spends the refresh token; the caller holds the refresh lock.
std::expected<AuthSession, std::string> refresh_locked(AccountContext& context,
                                                       std::string_view base,
                                                       const AuthSession& session) {
  // The file is reread under the lock because the caller's session may be stale by now.
  const auto stored = load_session(context.config_dir);
  // Signed out, or the refresh refused, while this caller waited: nothing to refresh.
  if (!stored) return std::unexpected(std::string(kSessionExpiredText));
  // Another caller already spent this refresh token (or a new sign-in replaced the session):
  // the stored session is the fresh one. Spending the token again would be refused, and a
  // service that rotates refresh tokens strictly would end the sign-in for everybody.
  if (stored->refresh_token != session.refresh_token) return *stored;

  const auto operation = service::refresh_tokens();
  const auto reply = http_request(context, base, operation.path, operation.method, std::nullopt,
                                  core::json_object({{"refresh_token", session.refresh_token}}));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 200) {
    auto access = non_empty_string(reply->body, "access_token");
    auto refresh = non_empty_string(reply->body, "refresh_token");
    if (!access || !refresh) return std::unexpected(std::string(kIncompleteReplyText));
    // The caller's email is kept and both tokens are replaced. The renewed session is saved before
    // it is returned, so the next caller's reread sees the new refresh token.
    AuthSession renewed{session.email, std::move(*access), std::move(*refresh)};
    if (auto saved = save_session(context.config_dir, renewed); !saved) {
      return std::unexpected(saved.error());
    }
    return renewed;
  }
  // A 401 means the refresh token is no longer accepted and maps to the session-expired text,
  // which refresh_or_end_session uses as its signal; other statuses get the general account error
  // text.
  if (reply->status == 401) return std::unexpected(std::string(kSessionExpiredText));
  return std::unexpected(account_api_error_text(reply->status, reply->body));
}

}  // namespace

std::optional<AuthSession> load_session(const std::filesystem::path& config_dir) {
  const auto text = core::read_text_file(session_path(config_dir));
  // A missing file, non-UTF-8 text, bad JSON, or any of the three fields missing or empty each
  // give no session.
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  const auto document = core::parse_json(*text);
  if (!document) return std::nullopt;
  auto email = non_empty_string(*document, "email");
  auto access = non_empty_string(*document, "access_token");
  auto refresh = non_empty_string(*document, "refresh_token");
  if (!email || !access || !refresh) return std::nullopt;
  return AuthSession{std::move(*email), std::move(*access), std::move(*refresh)};
}

std::expected<void, std::string> save_session(const std::filesystem::path& config_dir,
                                              const AuthSession& session) {
  if (const auto error = core::create_private_dirs(config_dir)) {
    return std::unexpected(fmt::format("配置目录创建失败：{}", error.message()));
  }
  const auto document = core::json_object({{"email", session.email},
                                           {"access_token", session.access_token},
                                           {"refresh_token", session.refresh_token}});
  if (auto written =
          core::write_text_file(session_path(config_dir), core::to_pretty_json(document));
      !written) {
    return std::unexpected(fmt::format("登录状态保存失败：{}", written.error().message()));
  }
  return {};
}

void delete_session(const std::filesystem::path& config_dir) {
  std::error_code ignored;
  std::filesystem::remove(session_path(config_dir), ignored);
}

std::optional<std::int64_t> token_expiry(std::string_view access_token) {
  // The payload is what lies between the first and second dot, or everything after the first dot
  // when there is no second one.
  const auto first_dot = access_token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = access_token.substr(first_dot + 1);
  payload = payload.substr(0, payload.find('.'));
  const auto bytes = base64url_decode(payload);
  if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
  const auto claims = core::parse_json(*bytes);
  if (!claims) return std::nullopt;
  const core::JsonValue* exp = core::json_get(*claims, "exp");
  // A missing or non-numeric "exp" gives no expiry.
  const auto seconds = exp ? exp->as_number() : std::nullopt;
  if (!seconds) return std::nullopt;
  // A fractional exp such as 100.9 becomes 100, and NaN becomes 0.
  return truncate_to_int64(*seconds);
}

bool token_outlives_a_minute(std::string_view access_token, std::int64_t now) {
  // A token whose expiry cannot be read counts as expiring and so leads to a refresh. With now =
  // 1000, exp 1061 passes and exp 1060 does not.
  const auto expiry = token_expiry(access_token);
  // Compared without overflow: an expiry near the limits must not wrap around.
  return expiry && *expiry > now &&
         static_cast<std::uint64_t>(*expiry) - now > static_cast<std::uint64_t>(kTokenMargin);
}

std::expected<AuthSession, std::string> refresh_session(AccountContext& context,
                                                        std::string_view base,
                                                        const AuthSession& session) {
  // A single mutex serializes all refreshes of this context, so the reread in refresh_locked sees
  // any refresh that finished earlier.
  std::lock_guard lock(context.refresh_mutex);
  return refresh_locked(context, base, session);
}

std::expected<AuthSession, RefreshFailure> refresh_or_end_session(AccountContext& context,
                                                                  std::string_view base,
                                                                  const AuthSession& session) {
  std::lock_guard lock(context.refresh_mutex);
  auto renewed = refresh_locked(context, base, session);
  if (renewed) return std::move(*renewed);
  // Any failure other than the expired text, such as a network error, a bad reply or a failed
  // save, leaves the session in place and reports session_ended false.
  if (renewed.error() != kSessionExpiredText) {
    return std::unexpected(RefreshFailure{false, std::move(renewed.error())});
  }
  // Only the sign-in whose refresh token was refused ends; one that replaced it stays.
  const auto stored = load_session(context.config_dir);
  if (stored && stored->refresh_token == session.refresh_token) delete_session(context.config_dir);
  return std::unexpected(RefreshFailure{true, std::move(renewed.error())});
}

std::expected<std::string, std::string> ensure_access_token(AccountContext& context,
                                                            std::string_view base) {
  const auto session = load_session(context.config_dir);
  if (!session) return std::unexpected(std::string(kNotSignedInText));
  // With more than a minute left, the stored token is used without contacting the service.
  if (token_outlives_a_minute(session->access_token, context.clock())) {
    return session->access_token;
  }
  auto renewed = refresh_or_end_session(context, base, *session);
  if (renewed) return std::move(renewed->access_token);
  // Once the session has ended, callers see the not-signed-in text.
  if (renewed.error().session_ended) return std::unexpected(std::string(kNotSignedInText));
  // After any other refresh failure the old access token is still returned, so the request is
  // tried with it and the service's answer decides.
  return session->access_token;
}

}  // namespace qx::account
