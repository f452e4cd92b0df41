/*
 * Gathers the account service's endpoints as method, path and bearer flag, and escapes identifiers
 * that go into paths. Each builder returns an Operation; open_call and bearer_call differ only in
 * the flag. Every caller-supplied identifier passes through percent_encode before it is placed in
 * a path or query, so a value containing "/", "?" or "&" cannot change which endpoint is
 * addressed.
 */
#include "account/service_api.h"

#include <fmt/core.h>

namespace qx::account {

std::string percent_encode(std::string_view text) {
  // Uppercase hex digits, indexed by a nibble.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reserving the input size covers text that needs no escaping; each escaped byte takes three
  // characters.
  out.reserve(text.size());
  for (const char c : text) {
    // Working on unsigned bytes keeps UTF-8 bytes above 0x7F from turning negative in the shift
    // and the comparisons.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      // For example, a space (0x20) becomes "%20" and the UTF-8 byte 0xC3 becomes "%C3".
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

namespace service {
namespace {

Operation open_call(std::string_view method, std::string path) {
  return {method, std::move(path), false};
}

Operation bearer_call(std::string_view method, std::string path) {
  return {method, std::move(path), true};
}

}  // namespace

Operation register_account() {
  return open_call("POST", "/api/auth/register");
}
Operation sign_in() {
  return open_call("POST", "/api/auth/login");
}
Operation sign_out() {
  return open_call("POST", "/api/auth/logout");
}
Operation refresh_tokens() {
  return open_call("POST", "/api/auth/refresh");
}

Operation list_devices() {
  return bearer_call("GET", "/api/devices");
}
Operation register_device() {
  return bearer_call("POST", "/api/devices/register");
}
Operation heartbeat() {
  return bearer_call("POST", "/api/devices/heartbeat");
}

// DELETE on the device's own path; an id "a/b" becomes "a%2Fb" and stays one segment.
Operation unbind_device(std::string_view device_id) {
  return bearer_call("DELETE", "/api/devices/" + percent_encode(device_id));
}

Operation connect_grant(std::string_view device_id) {
  return bearer_call("POST",
                     fmt::format("/api/devices/{}/connect-grant", percent_encode(device_id)));
}

Operation pair_code_request() {
  return bearer_call("POST", "/api/pair/code-request");
}

Operation pair_request_state(std::string_view request_id, std::string_view own_device_id) {
  // Both the request id and this device's id are escaped, the second as a query value.
  return bearer_call("GET", fmt::format("/api/pair/requests/{}?device_id={}",
                                        percent_encode(request_id), percent_encode(own_device_id)));
}

Operation incoming_pair_requests(std::string_view own_device_id) {
  return bearer_call("GET",
                     "/api/pair/requests/incoming?device_id=" + percent_encode(own_device_id));
}

Operation answer_pair_request(std::string_view request_id) {
  return bearer_call("POST",
                     fmt::format("/api/pair/requests/{}/respond", percent_encode(request_id)));
}

Operation relay_authorize() {
  return bearer_call("POST", "/api/relay/authorize");
}

}  // namespace service
}  // namespace qx::account
