#pragma once

#include <string>
#include <string_view>

// Every operation of the account service as this program calls it, in one place. Bodies and
// replies belong to the callers; here are the method, the path and whether the access token
// goes with the request. Identifiers inside paths and queries are percent-encoded here.
namespace qx::account::service {

struct Operation {
  std::string_view method;
  std::string path;
  bool bearer = false;  // sent with the access token

  friend bool operator==(const Operation&, const Operation&) = default;
};

// Sign-in, registration, sign-out and refresh carry no access token.
Operation register_account();  // body "app", "email", "password"
Operation sign_in();           // body "app", "email", "password"
Operation sign_out();          // body "refresh_token"
Operation refresh_tokens();    // body "refresh_token"

Operation list_devices();
Operation register_device();  // body "device_id", "name", "os", "app_version", "lan_ip"
Operation heartbeat();        // body "device_id", "app_version", "lan_ip"
Operation unbind_device(std::string_view device_id);
Operation connect_grant(std::string_view device_id);  // body "from_device_id"

Operation pair_code_request();  // body "from_device_id", "code"
Operation pair_request_state(std::string_view request_id, std::string_view own_device_id);
Operation incoming_pair_requests(std::string_view own_device_id);
Operation answer_pair_request(std::string_view request_id);  // body "device_id", "accept"

Operation relay_authorize();  // body "from_device_id", "to_device_id"

}  // namespace qx::account::service

namespace qx::account {

// Escapes one identifier for a path segment or a query value: ASCII letters, digits and
// "-._~" stay, every other byte of the UTF-8 text becomes '%' and two uppercase hex digits.
std::string percent_encode(std::string_view text);

}  // namespace qx::account
