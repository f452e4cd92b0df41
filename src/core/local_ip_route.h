#pragma once

// The system's side of finding the local address: which source address a UDP socket connected
// towards a target gets. Each platform's socket calls fill it in.

#include <cstdint>
#include <optional>
#include <string>

namespace qx::core {

struct RouteSource {
  // No socket could be made at all: no other target will do better.
  bool no_socket = false;
  // The source address in host byte order; none when the target is not a dotted IPv4 address
  // or no route leads to it.
  std::optional<std::uint32_t> address;
};

RouteSource route_source(const std::string& host, std::uint16_t port);

}  // namespace qx::core
