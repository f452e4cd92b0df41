/*
 * Admits this installation to the relay by checking for a stored sign-in, getting an access token
 * and posting both device ids to the account service, whose reply's "token" string is the result.
 * Every failure becomes one user sentence. It also picks the relay address from the environment,
 * falling back to the built-in one.
 */
#include "engine/relay/relay_authorize.h"

#include <fmt/format.h>

#include <cstdlib>

#include "account/api_errors.h"
#include "account/device_identity.h"
#include "account/http_request.h"
#include "account/service_api.h"
#include "account/session_store.h"
#include "core/utf8.h"
#include "core/white_space.h"

namespace qx::engine {

std::expected<void, std::string> relay_login_check(const std::filesystem::path& config_dir) {
  if (!account::load_session(config_dir)) return std::unexpected(std::string(kRelayNeedsLoginText));
  return {};
}

// Covers only the statuses the service refuses with; any other, for example 500, gives the generic
// text with the number formatted into it.
std::string relay_authorize_status_text(std::uint16_t status) {
  switch (status) {
    case 400:
      return "本机设备还没登记到账户，稍等几秒（自动登记中）再重试。";
    case 401:
      return "登录已失效：重新登录后再试跨网络连接。";
    case 404:
      return "对方设备已不在你的账户下，刷新设备列表后重试。";
    case 503:
      return "跨网络中继服务还没准备好，请稍后再试。";
    default:
      return fmt::format("跨网络连接没成功（错误 {}），请稍后再试", status);
  }
}

std::expected<std::string, std::string> relay_authorize(account::AccountContext& context,
                                                        std::string_view api_base,
                                                        std::string_view peer_device_id) {
  // Checked before any network call, so a missing sign-in fails without contacting the service.
  if (auto signed_in = relay_login_check(context.config_dir); !signed_in) {
    return std::unexpected(std::move(signed_in.error()));
  }
  auto access = account::ensure_access_token(context, api_base);
  if (!access) return std::unexpected(std::move(access.error()));

  const core::JsonValue body = core::json_object({
      {"from_device_id", account::load_device_id(context)},
      {"to_device_id", std::string(peer_device_id)},
  });
  const auto operation = account::service::relay_authorize();
  auto reply =
      account::http_request(context, api_base, operation.path, operation.method, *access, body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Any status other than 200 is refused by its status alone; the body is not read.
  if (reply->status != 200) return std::unexpected(relay_authorize_status_text(reply->status));
  const core::JsonValue* token = core::json_get(reply->body, "token");
  // A 200 reply without a string "token" field gives the incomplete-reply text, never an empty
  // token.
  if (token && token->is_string()) return *token->as_string();
  return std::unexpected(std::string(account::kIncompleteReplyText));
}

std::string relay_url_from(std::optional<std::string_view> variable) {
  // Invalid UTF-8 is treated like an unset variable; a value of only white space also falls back
  // to the built-in address.
  if (variable && core::is_valid_utf8(*variable)) {
    const std::string_view trimmed = core::trim_white_space(*variable);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kBuiltInRelayUrl);
}

std::string relay_url() {
  // getenv gives null when the variable is unset, which becomes nullopt.
  const char* value = std::getenv("QUORVEX_RELAY_URL");
  return relay_url_from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace qx::engine
