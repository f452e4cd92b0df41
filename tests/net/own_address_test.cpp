/*
 * Checks is_own_address against addresses parsed from text. Any 127.x address, ::1 and the
 * IPv4-mapped loopback count as the machine's own, and so do the unspecified addresses.
 * Documentation-range addresses do not.
 */
#include "net/own_address.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::net {
namespace {

// A parse failure is recorded as a test failure naming the text, and the test goes on with a
// default SocketAddress.
SocketAddress at(const std::string& text) {
  const auto address = SocketAddress::parse(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(SocketAddress{});
}

TEST(OwnAddress, LoopbackUnspecifiedAndBindableAddressesAreOwnOthersNot) {
  for (const std::string own : {"127.0.0.1:24801", "127.200.0.9:1", "0.0.0.0:24801", "[::1]:24801",
                                "[::]:24801", "[::ffff:127.0.0.1]:24801"}) {
    EXPECT_TRUE(is_own_address(at(own))) << own;
  }
  // Documentation addresses belong to no interface of any machine.
  for (const std::string other : {"192.0.2.7:24801", "198.51.100.1:24801", "[2001:db8::1]:24801"}) {
    EXPECT_FALSE(is_own_address(at(other))) << other;
  }
}

}  // namespace
}  // namespace qx::net
