/*
 * Checks the path-building helpers of the account service API. percent_encode must keep only
 * unreserved bytes, and each service operation must produce the method, path and flag the program
 * relies on, with caller-supplied ids percent-encoded into the path and query.
 */
#include "account/service_api.h"

#include <gtest/gtest.h>

namespace qx::account {
namespace {

// Only letters, digits and "-._~" pass through; every other byte, including a space, '/', each
// byte of a multi-byte UTF-8 character, NUL and 0xFF, becomes '%' and two upper-case hex digits,
// so "é" (bytes C3 A9) gives "%C3%A9".
TEST(PercentEncode, KeepsUnreservedBytesOnly) {
  EXPECT_EQ(percent_encode(""), "");
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(percent_encode("é"), "%C3%A9");
  EXPECT_EQ(percent_encode("x?y=1&z#"), "x%3Fy%3D1%26z%23");
  EXPECT_EQ(percent_encode(std::string("\0\xff", 2)), "%00%FF");
}

// Each row pairs an operation as built by the service factory with the method, path and flag it
// must equal; the third member is false for the four auth calls and true for every device, pair
// and relay call.
TEST(ServiceApi, OperationsAsTheProgramCallsThem) {
  using service::Operation;
  struct Case {
    Operation operation;
    Operation expected;
  };
  const Case cases[] = {
      {service::register_account(), {"POST", "/api/auth/register", false}},
      {service::sign_in(), {"POST", "/api/auth/login", false}},
      {service::sign_out(), {"POST", "/api/auth/logout", false}},
      {service::refresh_tokens(), {"POST", "/api/auth/refresh", false}},
      {service::list_devices(), {"GET", "/api/devices", true}},
      {service::register_device(), {"POST", "/api/devices/register", true}},
      {service::heartbeat(), {"POST", "/api/devices/heartbeat", true}},
      {service::unbind_device("a/b"), {"DELETE", "/api/devices/a%2Fb", true}},
      {service::connect_grant("d 1"), {"POST", "/api/devices/d%201/connect-grant", true}},
      {service::pair_code_request(), {"POST", "/api/pair/code-request", true}},
      {service::pair_request_state("r?1", "me&x"),
       {"GET", "/api/pair/requests/r%3F1?device_id=me%26x", true}},
      {service::incoming_pair_requests("me"),
       {"GET", "/api/pair/requests/incoming?device_id=me", true}},
      {service::answer_pair_request("r1"), {"POST", "/api/pair/requests/r1/respond", true}},
      {service::relay_authorize(), {"POST", "/api/relay/authorize", true}},
  };
  // The expected path names the failing row, because the operations themselves only compare as a
  // whole.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.path);
    EXPECT_EQ(c.operation, c.expected);
  }
}

}  // namespace
}  // namespace qx::account
