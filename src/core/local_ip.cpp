/*
 * Finds this machine's outward IPv4 address by asking route_source which source address a UDP
 * socket aimed at each target would get. Targets are tried in order. The first answer that is
 * neither loopback nor zero wins, and a failure to make any socket ends the search at once.
 */
#include "core/local_ip.h"

#include <fmt/core.h>

#include <charconv>

#include "core/local_ip_route.h"

namespace qx::core {

std::optional<std::string> local_ip_towards(std::span<const std::string_view> targets) {
  for (std::string_view target : targets) {
    const std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view port_text = target.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Only a complete decimal port up to 65535 passes: "h:80" gives 80, while "h:", "h:8x" and
    // "h:70000" skip the target.
    if (error != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
      continue;
    }
    const RouteSource source =
        route_source(std::string(target.substr(0, colon)), static_cast<std::uint16_t>(port));
    if (source.no_socket) return std::nullopt;
    if (!source.address) continue;
    const std::uint32_t a = *source.address;
    // Loopback and the unspecified address name no interface that peers could reach.
    if ((a >> 24) == 127 || a == 0) continue;
    return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  }
  return std::nullopt;
}

std::optional<std::string> local_ip() {
  static constexpr std::string_view kTargets[] = {"8.8.8.8:80", "1.1.1.1:80"};
  return local_ip_towards(kTargets);
}

}  // namespace qx::core
