/*
 * The POSIX side of route_source: a throwaway UDP socket is bound, connected to the target and
 * asked for its own address, which is the source address routing would use.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/local_ip_route.h"

namespace qx::core {
namespace {

struct SocketCloser {
  int fd;
  ~SocketCloser() { ::close(fd); }
};

}  // namespace

RouteSource route_source(const std::string& host, std::uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  // Only a numeric IPv4 text parses; a host name gives an empty result, so the caller goes on to
  // its next target.
  if (inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1) return {};
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {.no_socket = true};
  SocketCloser closer{fd};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return {.no_socket = true};
  }
  // Nothing is sent: connecting a UDP socket only picks the route and its source address.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return {};
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) return {};
  if (own.sin_family != AF_INET) return {};
  // ntohl turns the network-order address into host order, so its top byte is the first dotted
  // part.
  return {.address = ntohl(own.sin_addr.s_addr)};
}

}  // namespace qx::core
