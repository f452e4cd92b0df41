/*
 * Builds the device-list reply and runs the two device operations that need the access token:
 * unbinding a machine and asking for a connect grant. Each blocking call gets a token through
 * ensure_access_token, sends one request through http_request and turns any non-200 status into
 * device_api_error_text. After a successful unbind the list is fetched again, so the caller
 * receives the list as it stands after the removal.
 */
#include "account/device_requests.h"

#include "account/api_errors.h"
#include "account/device_identity.h"
#include "account/http_request.h"
#include "account/service_api.h"
#include "account/session_store.h"

namespace qx::account {

std::string account_devices_reply(const std::vector<AccountDevice>& devices,
                                  std::string_view self_device_id) {
  core::JsonValue::Array list;
  list.reserve(devices.size());
  for (const AccountDevice& d : devices) {
    // Each device becomes one object with this fixed set of fields; is_self is passed through from
    // the listing and is not compared with self_device_id here.
    list.push_back(core::json_object({{"device_id", d.device_id},
                                      {"name", d.name},
                                      {"os", d.os},
                                      {"app_version", d.app_version},
                                      {"lan_ip", d.lan_ip},
                                      {"last_seen", d.last_seen},
                                      {"online", d.online},
                                      {"is_self", d.is_self}}));
  }
  return core::to_pretty_json(
      core::json_object({{"devices", std::move(list)}, {"self_device_id", self_device_id}}));
}

std::expected<std::string, std::string> account_devices_json(AccountContext& context,
                                                             std::string_view base) {
  const auto devices = list_account_devices(context, base);
  if (!devices) return std::unexpected(devices.error());
  // The own device id from load_device_id goes alongside the list, so the pages can match it
  // against the entries.
  return account_devices_reply(*devices, load_device_id(context));
}

std::expected<std::string, std::string> devices_unbind_blocking(AccountContext& context,
                                                                std::string_view base,
                                                                std::string_view device_id) {
  const auto token = ensure_access_token(context, base);
  if (!token) return std::unexpected(token.error());
  // The service table percent-encodes the id inside the path, so an id such as "a/b" stays one
  // path segment.
  const auto operation = service::unbind_device(device_id);
  const auto reply =
      http_request(context, base, operation.path, operation.method, *token, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    return std::unexpected(device_api_error_text(reply->status, reply->body));
  }
  // A successful removal is answered with a second request for the list; if that listing fails,
  // its text is returned even though the removal went through.
  return account_devices_json(context, base);
}

std::expected<std::string, std::string> devices_preauth_blocking(AccountContext& context,
                                                                 std::string_view base,
                                                                 std::string_view device_id) {
  const auto token = ensure_access_token(context, base);
  if (!token) return std::unexpected(token.error());
  const auto operation = service::connect_grant(device_id);
  const auto reply = http_request(context, base, operation.path, operation.method, *token,
                                  core::json_object({{"from_device_id", load_device_id(context)}}));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) {
    return std::unexpected(device_api_error_text(reply->status, reply->body));
  }
  // Only a 200 answer whose body holds a string "token" counts; a missing token gives the
  // incomplete-reply text.
  auto granted = core::json_get_string(reply->body, "token");
  if (!granted) return std::unexpected(std::string(kIncompleteReplyText));
  return std::move(*granted);
}

}  // namespace qx::account
