/*
 * Holds the socket code that does not depend on the platform: splitting "host:port" text,
 * building, parsing and printing SocketAddress values, the move and close rules of Socket, and the
 * loops that turn the partial sends of write and write_parts into whole writes. parse and
 * resolve_address both go through split_host_port, so they refuse the same ports. The name lookup
 * itself is the platform's lookup_host.
 */
#include "net/socket_common.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace qx::net {

// Splitting at the last colon keeps an IPv6 literal's inner colons in the host: "[::1]:80" gives
// host "::1", port 80 and bracketed true.
IoResult<HostPort> split_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return io_fail(IoKind::InvalidInput, "invalid socket address");
  HostPort out;
  out.host = std::string(text.substr(0, colon));
  const auto port_text = text.substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), out.port);
  // Refuses "70000" (out of range for uint16_t), "80x" (the parse stops before the end) and an
  // empty port.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) {
    return io_fail(IoKind::InvalidInput, "invalid port value");
  }
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
    out.bracketed = true;
  }
  return out;
}

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> ip4, std::uint16_t port_) {
  SocketAddress a;
  a.family = Family::V4;
  std::copy(ip4.begin(), ip4.end(), a.ip.begin());
  a.port = port_;
  return a;
}

// The brackets alone choose the family. An unbracketed "::1:80" splits into host ":" and port 80,
// then fails as IPv4 text.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  const auto parts = split_host_port(text);
  if (!parts) return std::nullopt;
  SocketAddress a;
  a.port = parts->port;
  a.family = parts->bracketed ? Family::V6 : Family::V4;
  if (inet_pton(parts->bracketed ? AF_INET6 : AF_INET, parts->host.c_str(), a.ip.data()) != 1) {
    return std::nullopt;
  }
  return a;
}

std::string SocketAddress::ip_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  if (family == Family::V6) return fmt::format("[{}]:{}", ip_text(), port);
  return fmt::format("{}:{}", ip_text(), port);
}

IoResult<std::vector<SocketAddress>> resolve_address(std::string_view host_port) {
  auto parts = split_host_port(host_port);
  if (!parts) return std::unexpected(parts.error());
  return lookup_host(parts->host, parts->port);
}

Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, kInvalidSocket)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Closing first keeps an assignment over an open socket from leaking it; the self check stops
    // a self-move from closing the handle it would keep.
    close();
    handle_ = std::exchange(other.handle_, kInvalidSocket);
  }
  return *this;
}

Socket::~Socket() {
  close();
}

IoResult<void> Socket::write_all(std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = write(buf);
    if (!n) return std::unexpected(n.error());
    // A send of 0 bytes on a non-empty buffer ends the loop here instead of letting it spin.
    if (*n == 0) return io_fail(IoKind::BrokenPipe, "failed to write whole buffer");
    buf = buf.subspan(*n);
  }
  return {};
}

// Example with first at 10 bytes and second at 100: a send of 4 leaves 6 bytes of first. A send of
// 50 then takes those 6 and 44 bytes of second, which leaves 56 for write_all.
IoResult<void> Socket::write_all_gathered(std::span<const std::uint8_t> first,
                                          std::span<const std::uint8_t> second) {
  while (!first.empty()) {
    auto n = write_parts(first, second);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return io_fail(IoKind::BrokenPipe, "failed to write whole buffer");
    if (*n < first.size()) {
      first = first.subspan(*n);
    } else {
      second = second.subspan(*n - first.size());
      first = {};
    }
  }
  return write_all(second);
}

}  // namespace qx::net
