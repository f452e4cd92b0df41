#pragma once

// The account's machines as the pages work on them: the device-list reply, the removal of a
// machine from the account and the connect grant that lets this installation drive another.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_context.h"
#include "account/account_devices.h"

namespace qx::account {

// {"devices": [{"device_id", "name", "os", "app_version", "lan_ip", "last_seen", "online",
// "is_self"}], "self_device_id": text}, pretty. last_seen goes out as the service gave it.
std::string account_devices_reply(const std::vector<AccountDevice>& devices,
                                  std::string_view self_device_id);

// The account's device list as that reply, or the listing's user text.
std::expected<std::string, std::string> account_devices_json(AccountContext& context,
                                                             std::string_view base);

// Removes a machine from the account; gives the fresh list reply or a user text.
std::expected<std::string, std::string> devices_unbind_blocking(AccountContext& context,
                                                                std::string_view base,
                                                                std::string_view device_id);

// Asks the service for a pair token that lets this installation drive device_id; the peer
// learns the token's digest through its own heartbeat.
std::expected<std::string, std::string> devices_preauth_blocking(AccountContext& context,
                                                                 std::string_view base,
                                                                 std::string_view device_id);

}  // namespace qx::account
