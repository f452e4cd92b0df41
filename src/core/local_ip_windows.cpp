#include <winsock2.h>
#include <ws2tcpip.h>

#include <charconv>

#include "core/local_ip.h"
#include "core/winsock_ready.h"

namespace qx::core {
namespace {

std::optional<sockaddr_in> parse_target(std::string_view target) {
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(target.substr(0, colon));
  const std::string_view port_text = target.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
  return address;
}

struct SocketCloser {
  SOCKET s;
  ~SocketCloser() { ::closesocket(s); }
};

}  // namespace

std::optional<std::string> local_ip_towards(std::span<const std::string_view> targets) {
  if (!winsock_ready()) return std::nullopt;
  for (std::string_view target : targets) {
    const auto address = parse_target(target);
    if (!address) continue;
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return std::nullopt;
    SocketCloser closer{s};
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
      continue;
    }
    sockaddr_in own{};
    int length = sizeof own;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&own), &length) != 0) continue;
    if (own.sin_family != AF_INET) continue;
    const std::uint32_t host_order = ntohl(own.sin_addr.s_addr);
    if ((host_order >> 24) == 127 || host_order == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &own.sin_addr, text, sizeof text)) continue;
    return std::string(text);
  }
  return std::nullopt;
}

std::optional<std::string> local_ip() {
  static constexpr std::string_view kTargets[] = {"8.8.8.8:80", "1.1.1.1:80"};
  return local_ip_towards(kTargets);
}

}  // namespace qx::core
