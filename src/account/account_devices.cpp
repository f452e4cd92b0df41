/*
 * Turns the service's device list into AccountDevice values. list_account_devices first gets an
 * access token, then sends the list request and passes each element of the reply's "devices" array
 * through account_device_from_json. Elements that function rejects are skipped, so one bad entry
 * does not fail the list. is_self is set by comparing each id with this installation's device id.
 */
#include "account/account_devices.h"

#include "account/api_errors.h"
#include "account/device_identity.h"
#include "account/http_request.h"
#include "account/numbers.h"
#include "account/service_api.h"
#include "account/session_store.h"
#include "core/record_bounds.h"

namespace qx::account {

std::optional<AccountDevice> account_device_from_json(std::string_view own_device_id,
                                                      const core::JsonValue& element) {
  AccountDevice device;
  struct TextMember {
    std::string_view key;
    std::string* field;
  };
  // The table lets one loop read all five text members; any one that is missing or not a text
  // rejects the whole element.
  const TextMember texts[] = {{"device_id", &device.device_id},
                              {"name", &device.name},
                              {"os", &device.os},
                              {"app_version", &device.app_version},
                              {"lan_ip", &device.lan_ip}};
  for (const auto& member : texts) {
    auto text = core::json_get_string(element, member.key);
    if (!text) return std::nullopt;
    *member.field = std::move(*text);
  }
  // Ids and names go into settings.json and preauth.json: a service that sends megabytes
  // must not grow them past what the program reads back.
  if (!core::is_bounded_id(device.device_id)) return std::nullopt;
  // Unlike an over-long id, which rejects the element, these texts go through bounded_text and the
  // element is kept.
  device.name = core::bounded_text(device.name);
  device.os = core::bounded_text(device.os, core::kMaxOutsideIdBytes);
  device.app_version = core::bounded_text(device.app_version, core::kMaxOutsideIdBytes);
  if (device.lan_ip.size() > core::kMaxOutsideAddressBytes) device.lan_ip.clear();
  const core::JsonValue* last_seen = core::json_get(element, "last_seen");
  const core::JsonValue* online = core::json_get(element, "online");
  // A missing member gives a null pointer and so no value; both last_seen as a number and online
  // as a bool are required.
  const auto seconds = last_seen ? last_seen->as_number() : std::nullopt;
  const auto flag = online ? online->as_bool() : std::nullopt;
  if (!seconds || !flag) return std::nullopt;
  device.last_seen = truncate_to_int64(*seconds);
  device.online = *flag;
  device.is_self = device.device_id == own_device_id;
  return device;
}

std::expected<std::vector<AccountDevice>, std::string> list_account_devices(AccountContext& context,
                                                                            std::string_view base) {
  const auto token = ensure_access_token(context, base);
  if (!token) return std::unexpected(token.error());
  const auto operation = service::list_devices();
  const auto reply =
      http_request(context, base, operation.path, operation.method, *token, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200)
    return std::unexpected(device_api_error_text(reply->status, reply->body));

  // The id is read only after a 200 reply, and this call may itself create "device.json".
  const std::string own_id = load_device_id(context);
  std::vector<AccountDevice> devices;
  const core::JsonValue* list = core::json_get(reply->body, "devices");
  // A reply with no "devices" member, or one that is not an array, gives an empty list rather than
  // an error.
  if (const auto* elements = list ? list->as_array() : nullptr) {
    for (const auto& element : *elements) {
      if (auto device = account_device_from_json(own_id, element)) {
        devices.push_back(std::move(*device));
      }
    }
  }
  return devices;
}

}  // namespace qx::account
