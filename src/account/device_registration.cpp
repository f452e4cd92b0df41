/*
 * Registers this machine with the account service and gives its own pair code. register_device
 * sends the device id, name, os, app version and LAN address with a fresh access token, and
 * returns the pair secret from the reply. own_pair_code needs a stored session. It registers only
 * when my_pair_code finds no code for the session's email, saves the secret, then asks again.
 * pair_code_reply shapes the result as JSON.
 */
#include "account/device_registration.h"

#include "account/api_errors.h"
#include "account/device_identity.h"
#include "account/http_request.h"
#include "account/service_api.h"
#include "account/session_store.h"
#include "core/version.h"

namespace qx::account {

core::JsonValue device_register_body(AccountContext& context, const core::LocalMachine* identity) {
  core::JsonValue::Object members{{"device_id", load_device_id(context)}};
  // Without an identity, the body carries no "name" or "os" members.
  if (identity) {
    members.push_back({"name", identity->name});
    members.push_back({"os", identity->os});
  }
  members.push_back({"app_version", core::kAppVersion});
  // When no LAN address is found, an empty text is sent rather than leaving the member out.
  members.push_back({"lan_ip", context.local_ip().value_or("")});
  return core::json_object(std::move(members));
}

std::expected<std::string, std::string> register_device(AccountContext& context,
                                                        std::string_view base,
                                                        const core::LocalMachine& local) {
  const auto token = ensure_access_token(context, base);
  if (!token) return std::unexpected(token.error());
  const auto operation = service::register_device();
  const auto reply = http_request(context, base, operation.path, operation.method, *token,
                                  device_register_body(context, &local));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    return std::unexpected(device_api_error_text(reply->status, reply->body));
  }
  auto secret = core::json_get_string(reply->body, "pair_secret");
  // A 200 reply without a "pair_secret" text is still a failure.
  if (!secret) return std::unexpected("服务没有下发配对密钥，请稍后再试");
  return std::move(*secret);
}

std::optional<PairCode> own_pair_code(AccountContext& context, std::string_view base,
                                      const core::LocalMachine& local) {
  const auto session = load_session(context.config_dir);
  if (!session) return std::nullopt;
  if (auto code = my_pair_code(context, session->email)) return code;
  // A failed registration or save is not reported. The second lookup then simply finds no code,
  // and the caller gets none.
  if (const auto secret = register_device(context, base, local)) {
    (void)save_pair_secret(context.config_dir, session->email, *secret);
  }
  return my_pair_code(context, session->email);
}

std::string pair_code_reply(const std::optional<PairCode>& code) {
  // No code is written as {"code": null} with no "seconds_left" member.
  if (!code) return core::to_pretty_json(core::json_object({{"code", nullptr}}));
  return core::to_pretty_json(
      core::json_object({{"code", code->code}, {"seconds_left", code->seconds_left}}));
}

}  // namespace qx::account
