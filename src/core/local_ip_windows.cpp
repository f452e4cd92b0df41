/*
 * The Winsock side of route_source, with the same steps as the POSIX one: bind a UDP socket,
 * connect it to the target, and read back the source address that routing chose.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/local_ip_route.h"
#include "core/winsock_ready.h"

namespace qx::core {
namespace {

struct SocketCloser {
  SOCKET s;
  ~SocketCloser() { ::closesocket(s); }
};

}  // namespace

RouteSource route_source(const std::string& host, std::uint16_t port) {
  // Without a ready Winsock no socket can exist, so this reports no_socket and the caller stops
  // trying targets.
  if (!winsock_ready()) return {.no_socket = true};
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &target.sin_addr) != 1) return {};
  const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return {.no_socket = true};
  // From here on, the closer shuts the socket on every return path.
  SocketCloser closer{s};
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return {.no_socket = true};
  }
  // Nothing is sent: connecting a UDP socket only picks the route and its source address.
  if (::connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return {};
  sockaddr_in own{};
  int length = sizeof own;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&own), &length) != 0) return {};
  if (own.sin_family != AF_INET) return {};
  return {.address = ntohl(own.sin_addr.s_addr)};
}

}  // namespace qx::core
