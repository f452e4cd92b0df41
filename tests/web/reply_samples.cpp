// Prints, as one JSON object, replies of the account commands built by the program's own reply
// builders, so that the page tests answer the pages with the texts the native side writes.

#include <cstdio>
#include <nlohmann/json.hpp>

#include "account/device_requests.h"
#include "account/sign_in.h"

int main() {
  using qx::account::AccountDevice;
  // 2024-05-01T09:30:00Z, once in seconds as the service keeps it and once in milliseconds.
  constexpr std::int64_t kSeconds = 1714555800;
  const std::vector<AccountDevice> devices = {
      {"self", "书房", "windows", "0.2.15", "10.0.0.4", kSeconds, true, true},
      {"s1", "客厅", "macos", "0.2.15", "10.0.0.5", kSeconds, false, false},
      {"m1", "laptop", "linux", "0.2.14", "", kSeconds * 1000, false, false},
  };
  const nlohmann::json samples = {
      {"signed_out", qx::account::auth_status_json({})},
      {"signed_in", qx::account::auth_status_json({true, "me@x.io"})},
      {"devices", qx::account::account_devices_reply(devices, "self")},
  };
  std::puts(samples.dump().c_str());
  return 0;
}
