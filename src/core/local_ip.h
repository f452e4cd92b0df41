#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qx::core {

// This machine's IPv4 address on the interface that reaches the internet, as dotted decimal;
// none when only loopback is up. Nothing is sent: connecting a UDP socket only picks a route.
std::optional<std::string> local_ip();

// The same, trying the given "a.b.c.d:port" targets in order.
std::optional<std::string> local_ip_towards(std::span<const std::string_view> targets);

}  // namespace qx::core
