#pragma once

// What the POSIX and the Winsock socket layers share: the text form of an address with its
// port, and the system's name lookup that each of them fills in.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/socket.h"

namespace qx::net {

struct HostPort {
  std::string host;  // without the brackets of "[v6]:port"
  std::uint16_t port = 0;
  bool bracketed = false;
};

// "host:port" or "[host]:port"; InvalidInput "invalid socket address" without a colon, "invalid
// port value" for a port that is not a decimal number up to 65535.
IoResult<HostPort> split_host_port(std::string_view text);

// The addresses the system's resolver gives for a host name or address text, each with `port`.
IoResult<std::vector<SocketAddress>> lookup_host(const std::string& host, std::uint16_t port);

}  // namespace qx::net
