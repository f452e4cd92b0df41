#pragma once

// This installation as one device of the signed-in account: its registration, which brings the
// pair secret of the own pair code, and the body that registration and the presence heartbeat
// share.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_context.h"
#include "account/pair_secret.h"
#include "core/json.h"
#include "core/local_machine.h"

namespace qx::account {

// {"device_id", "name", "os", "app_version", "lan_ip"}; without identity (the heartbeat's body)
// only {"device_id", "app_version", "lan_ip"}. The LAN address is empty when there is none.
core::JsonValue device_register_body(AccountContext& context, const core::LocalMachine* identity);

// Registers this installation with the account; gives the pair secret or a user text.
std::expected<std::string, std::string> register_device(AccountContext& context,
                                                        std::string_view base,
                                                        const core::LocalMachine& local);

// The own pair code of the signed-in account: none without a session; registers once to get a
// secret when no usable one is stored (failures of that are dropped: no code results).
std::optional<PairCode> own_pair_code(AccountContext& context, std::string_view base,
                                      const core::LocalMachine& local);

// The reply of the own-code command: {"code": "012345", "seconds_left": 17} or {"code": null},
// pretty.
std::string pair_code_reply(const std::optional<PairCode>& code);

}  // namespace qx::account
