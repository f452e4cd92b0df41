#include "core/paired_machines.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "core/own_machine.h"
#include "core/record_bounds.h"

namespace qx::core {
namespace {

constexpr Resolution kUnknownPeerSize{1920, 1080};

// The host of an "address:port" text is its last-but-one colon-separated piece; a text
// without a colon is the host itself.
std::string_view addr_host(std::string_view addr) {
  const auto last = addr.rfind(':');
  if (last == std::string_view::npos) return addr;
  const std::string_view head = addr.substr(0, last);
  const auto before = head.rfind(':');
  return before == std::string_view::npos ? head : head.substr(before + 1);
}

bool stands_for_peer(const Machine& m, const PairedPeerInfo& peer, std::string_view new_id) {
  if (m.id == new_id) return true;
  if (peer.id && m.id == *peer.id) return true;
  if (m.addr && addr_host(*m.addr) == peer.ip) return true;
  return m.token && *m.token == peer.token;
}

bool usable_name(const std::optional<std::string>& name, std::string_view ip) {
  return name && !name->empty() && *name != ip;
}

}  // namespace

std::string peer_machine_id(std::string_view ip) {
  std::string dashed(ip);
  std::ranges::replace(dashed, '.', '-');
  return fmt::format("peer-{}", dashed);
}

void upsert_machine(Settings& settings, Machine machine) {
  const auto it = std::ranges::find(settings.machines, machine.id, &Machine::id);
  if (it != settings.machines.end()) {
    *it = std::move(machine);
  } else {
    settings.machines.push_back(std::move(machine));
  }
}

void merge_paired_machines(std::span<const Machine> source, Settings& settings) {
  for (const Machine& m : source) {
    if (m.id == settings.self_id || !m.token) continue;
    if (std::ranges::find(settings.machines, m.id, &Machine::id) != settings.machines.end()) {
      continue;
    }
    settings.machines.push_back(m);
  }
}

void upsert_peer_machine(Settings& settings, const PairedPeerInfo& peer, bool on_left) {
  const std::string new_id = peer_machine_id(peer.ip);

  // Where the own machine stands decides where a new peer goes.
  const Machine* own = find_self_machine(settings);
  const double own_x = own ? own->x : 0;
  const double own_y = own ? own->y : 0;
  const std::string own_role = own ? own->role : "controller";
  const double right_of_own = own ? own->x + own->resolution.width / 10.0 : 0;

  // The own record is told apart by position, not id: a later machine may share its id.
  std::vector<Machine> kept;
  std::vector<Machine> matched;
  for (Machine& m : settings.machines) {
    if (&m != own && stands_for_peer(m, peer, new_id)) {
      matched.push_back(std::move(m));
    } else {
      kept.push_back(std::move(m));
    }
  }

  // A size the peer claims is taken only within what a screen can be.
  const std::optional<Resolution> size =
      peer.size ? bounded_screen_size(peer.size->width, peer.size->height) : std::nullopt;

  Machine record;
  record.id = new_id;
  if (usable_name(peer.name, peer.ip)) {
    record.name = bounded_text(*peer.name);
  } else {
    const auto named = std::ranges::find_if(
        matched, [&](const Machine& m) { return !m.name.empty() && m.name != peer.ip; });
    record.name = named != matched.end() ? named->name : peer.ip;
  }
  record.os = peer.os            ? known_os_or_windows(*peer.os)
              : !matched.empty() ? matched.front().os
                                 : "windows";

  if (!matched.empty()) {
    const Machine& first = matched.front();
    record.x = first.x;
    record.y = first.y;
    record.role = first.role;
    record.w = first.w;
    record.h = first.h;
    record.on_canvas = first.on_canvas;
    record.resolution = size ? *size : first.resolution;
  } else {
    record.resolution = size ? *size : kUnknownPeerSize;
    record.role = own_role == "controller" ? "controlled" : "controller";
    record.y = own_y;
    // On the left, the peer's right edge meets this machine's left edge.
    record.x = on_left ? own_x - record.resolution.width / 10.0 : right_of_own;
    record.on_canvas = false;  // the user places a new machine on the canvas
  }
  record.addr = fmt::format("{}:{}", peer.ip, kPeerPort);
  record.token = peer.token;
  if (peer.install_id && is_bounded_id(*peer.install_id)) record.install_id = peer.install_id;

  kept.push_back(std::move(record));
  settings.machines = std::move(kept);
}

}  // namespace qx::core
