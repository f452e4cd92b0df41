#pragma once

// The relay's WebSocket address: "ws://host:port/path" or "wss://host[:port]/path". Plain "ws"
// carries the relay token and every record in the clear, so it is allowed only to the loopback
// interface (a relay on this machine, as in tests); anything else must be "wss".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qx::net {

struct RelayAddress {
  bool secure = false;  // "wss"
  std::string host;     // a name or an IP address, without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least
  friend bool operator==(const RelayAddress&, const RelayAddress&) = default;

  // The Host header: the host, bracketed when IPv6, with the port unless it is the default.
  std::string host_header() const;
};

// The error is an English text for the log.
std::expected<RelayAddress, std::string> parse_relay_address(std::string_view url);

// Whether text is an IP address of the loopback interface (127.0.0.0/8 or ::1).
bool is_loopback_ip(std::string_view text);

}  // namespace qx::net
