#pragma once

// Admission to the relay: this installation must be signed in to the account service, which
// hands out one relay token for the pair (this machine, peer machine), and the relay's address.
// Failures are single sentences for the user; nothing here retries.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_context.h"

namespace qx::engine {

// The relay this program uses when QUORVEX_RELAY_URL names no other.
inline constexpr std::string_view kBuiltInRelayUrl = "wss://relay.quorvex.app/relay/";

inline constexpr std::string_view kRelayNeedsLoginText =
    "跨网络连接需要先登录账号：先在「关于」页登录，再点一次连接。";

// Success when an account session is stored in the folder, else kRelayNeedsLoginText.
std::expected<void, std::string> relay_login_check(const std::filesystem::path& config_dir);

// Asks the account service for the relay token of this installation and the peer device.
std::expected<std::string, std::string> relay_authorize(account::AccountContext& context,
                                                        std::string_view api_base,
                                                        std::string_view peer_device_id);

// The user text for a refusal of the authorisation with this status.
std::string relay_authorize_status_text(std::uint16_t status);

// QUORVEX_RELAY_URL without white space at either end when that leaves something, else the
// built-in address.
std::string relay_url();
// The same rule for a given value of the variable (none when it is unset).
std::string relay_url_from(std::optional<std::string_view> variable);

}  // namespace qx::engine
