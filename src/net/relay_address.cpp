/*
 * Turns a relay URL into its scheme, host, port and request target, and refuses user names, bad
 * host characters and bad ports with a log text. host_header builds the Host header back from the
 * parsed parts, and is_loopback_ip checks whether a text is a loopback IP address.
 */
#include "net/relay_address.h"

#include <fmt/core.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>

namespace qx::net {
namespace {

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  return std::equal(scheme.begin(), scheme.end(), url.begin(), [](char lower, char c) {
    return std::tolower(static_cast<unsigned char>(c)) == lower;
  });
}

}  // namespace

std::string RelayAddress::host_header() const {
  // A colon can remain only in a bracketed host, since the unbracketed branch cuts at the first
  // colon, so the host is bracketed again: "::1" on port 8080 gives "[::1]:8080", and a secure
  // host on 443 gives the bare host.
  const bool v6 = host.find(':') != std::string::npos;
  const std::string shown = v6 ? fmt::format("[{}]", host) : host;
  if (port == (secure ? 443 : 80)) return shown;
  return fmt::format("{}:{}", shown, port);
}

std::expected<RelayAddress, std::string> parse_relay_address(std::string_view url) {
  RelayAddress out;
  std::string_view rest;
  if (starts_with_scheme(url, "wss://")) {
    out.secure = true;
    rest = url.substr(6);
  } else if (starts_with_scheme(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return std::unexpected(fmt::format("relay address must start with ws:// or wss://: {}", url));
  }
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view target = path_at == std::string_view::npos ? "/" : rest.substr(path_at);
  if (const auto hash = target.find('#'); hash != std::string_view::npos)
    target = target.substr(0, hash);
  out.target =
      target.empty() || target.front() != '/' ? fmt::format("/{}", target) : std::string(target);
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(fmt::format("relay address must not carry a user name: {}", url));
  }
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(fmt::format("bad relay address: {}", url));
    out.host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(fmt::format("bad relay address: {}", url));
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  const bool host_ok =
      !out.host.empty() && std::all_of(out.host.begin(), out.host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
               c == '_' || c == '%';
      });
  if (!host_ok) return std::unexpected(fmt::format("bad relay host in {}", url));
  out.port = out.secure ? 443 : 80;
  if (!port_text.empty()) {
    std::uint16_t port = 0;
    // from_chars into a 16-bit value refuses "70000" as out of range. Trailing text such as "80x"
    // and port 0 are refused as well.
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0) {
      return std::unexpected(fmt::format("bad relay port in {}", url));
    }
    out.port = port;
  }
  return out;
}

bool is_loopback_ip(std::string_view text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  return !ec && address.is_loopback();
}

}  // namespace qx::net
