#pragma once

// A configuration folder that is signed in: the session an account service issued is stored
// there as the program stores it, and the installation's device id is read back.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "account/account_context.h"
#include "account/device_identity.h"
#include "account/session_store.h"

namespace qx::engine::testing {

// tokens: the service's reply to a sign-in ("access_token", "refresh_token"). Returns the
// folder's device id; throws when the session cannot be stored.
inline std::string store_signed_in_session(account::AccountContext& context, std::string_view email,
                                           const nlohmann::json& tokens) {
  std::filesystem::create_directories(context.config_dir);
  context.temp_dir = context.config_dir;
  if (!account::save_session(context.config_dir, {std::string(email), tokens["access_token"],
                                                  tokens["refresh_token"]})) {
    throw std::runtime_error("cannot store the session");
  }
  return account::load_device_id(context);
}

}  // namespace qx::engine::testing
