#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_context.h"
#include "core/json.h"

namespace qx::account {

// One machine of the signed-in account, as the service lists it.
struct AccountDevice {
  std::string device_id;
  std::string name;
  std::string os;
  std::string app_version;
  std::string lan_ip;
  std::int64_t last_seen = 0;  // seconds since 1970
  bool online = false;
  bool is_self = false;  // this installation (not sent by the service)

  friend bool operator==(const AccountDevice&, const AccountDevice&) = default;
};

// One element of the service's "devices" list; none unless every member has its type.
std::optional<AccountDevice> account_device_from_json(std::string_view own_device_id,
                                                      const core::JsonValue& element);

// The account's machines in the service's order, or a user text.
std::expected<std::vector<AccountDevice>, std::string> list_account_devices(AccountContext& context,
                                                                            std::string_view base);

}  // namespace qx::account
