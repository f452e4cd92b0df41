// Feeds arbitrary datagrams to the LAN announce parser: any machine on the network can send
// them. Besides not crashing, every accepted line must hold fields within their bounds, and
// writing it again must give a line that parses to the same announcement.
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/announce.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = qx::net::parse_announce_line(std::span(data, size));
  if (!parsed) return 0;
  if (parsed->id.empty() || parsed->id.size() > qx::net::kAnnounceMaxId) __builtin_trap();
  if (parsed->name.empty() || parsed->name.size() > qx::net::kAnnounceMaxName) __builtin_trap();
  if (parsed->port == 0) __builtin_trap();
  const auto again = qx::net::parse_announce_line(qx::net::format_announce_line(*parsed));
  if (!again || *again != *parsed) __builtin_trap();
  return 0;
}
