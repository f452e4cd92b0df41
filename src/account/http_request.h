#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_context.h"
#include "core/json.h"

namespace qx::account {

// The account service's address when QUORVEX_AUTH_API does not name another one.
inline constexpr std::string_view kBuiltInAuthApi = "https://account.quorvex.app";

// One answer of the account service, whatever its status.
struct ApiReply {
  std::uint16_t status = 0;  // never 0
  core::JsonValue body;      // null when the answer was not JSON
};

// An answer, or the one user text that says why there is none.
using ApiResult = std::expected<ApiReply, std::string>;

// The service's base address, without trailing slashes: QUORVEX_AUTH_API when it is set and
// not blank, else the built-in address.
std::string auth_api_base();
// The same rule for a given value of the variable (none when it is unset or not UTF-8).
std::string auth_api_base_from(std::optional<std::string_view> variable);

// Whether requests may go to this base: "https" anywhere, plain "http" only to this machine
// (localhost, 127.0.0.0/8, ::1), so tokens and passwords never cross a network unencrypted.
bool is_allowed_service_base(std::string_view base);

// Sends one request to the account service through a curl child process: the body (pretty JSON)
// on its standard input, the access token in a short-lived configuration file. Blocks until curl
// ends (curl bounds the transfer at 15 s).
ApiResult http_request(AccountContext& context, std::string_view base, std::string_view path,
                       std::string_view method, std::optional<std::string_view> token,
                       const std::optional<core::JsonValue>& body);

}  // namespace qx::account
