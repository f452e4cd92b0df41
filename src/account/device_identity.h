#pragma once

#include <string>
#include <string_view>

#include "account/account_context.h"

namespace qx::account {

inline constexpr std::string_view kDeviceFileName = "device.json";

// This installation's identity towards the account service, from "device.json". When the file
// holds none, a new id is made and stored; one that cannot be stored is kept in the context, so
// the id stays the same for the life of the process. Never fails.
std::string load_device_id(AccountContext& context);

// A new random id in the form of an RFC 4122 version-4 identifier (8-4-4-4-12 lowercase hex).
std::string new_device_id();

}  // namespace qx::account
