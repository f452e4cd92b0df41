/*
 * Tells whether an address reaches this machine: loopback and unspecified forms match at once, any
 * other address only when a listener binds to it.
 */
#include "net/own_address.h"

#include <algorithm>
#include <array>

namespace qx::net {
namespace {

bool is_loopback_or_unspecified_v4(std::span<const std::uint8_t, 4> ip) {
  return ip[0] == 127 || std::ranges::all_of(ip, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool is_own_address(const SocketAddress& address) {
  const std::span<const std::uint8_t, 16> ip(address.ip);
  if (address.family == SocketAddress::Family::V4) {
    if (is_loopback_or_unspecified_v4(ip.first<4>())) return true;
  } else {
    const auto head = ip.first<15>();
    const bool zero_head = std::ranges::all_of(head, [](std::uint8_t b) { return b == 0; });
    if (zero_head && (ip[15] == 0 || ip[15] == 1)) return true;  // "::" and "::1"
    constexpr std::array<std::uint8_t, 12> kMappedV4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::ranges::equal(ip.first<12>(), kMappedV4) &&
        is_loopback_or_unspecified_v4(ip.subspan<12, 4>())) {
      return true;
    }
  }
  // Only an address of one of the own interfaces can be bound to.
  SocketAddress any_port = address;
  // Port zero lets the system pick a free port, so only the address decides; any bind failure
  // gives false.
  any_port.port = 0;
  return TcpListener::bind(any_port).has_value();
}

}  // namespace qx::net
