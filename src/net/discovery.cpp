#include "net/discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <utility>

namespace qx::net {
namespace {

// Sleeps for `period` or until stop is requested; true when it was requested.
bool wait_for_stop(std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, stop, period, [] { return false; }) || stop.stop_requested();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

PairedPeers paired_peers_of(const core::Settings& settings) {
  PairedPeers paired;
  for (const core::Machine& m : settings.machines) {
    if (m.id == settings.self_id || !m.token) continue;
    if (m.install_id) paired.ids.push_back(*m.install_id);
    if (m.addr) paired.ips.push_back(m.addr->substr(0, m.addr->rfind(':')));
  }
  return paired;
}

PeerTable::Standing PeerTable::standing_of(const DiscoveredPeer& p) const {
  if (std::ranges::find(paired_.ids, p.id) != paired_.ids.end()) return Standing::PairedId;
  if (std::ranges::find(paired_.ips, p.ip) == paired_.ips.end()) return Standing::Unknown;
  // Only paired addresses get here, so the scan is rare.
  const bool taken = std::ranges::any_of(peers_, [&](const auto& entry) {
    const auto& [id, other] = entry;
    return id != p.id && other.standing == Standing::PairedAddress && other.peer.ip == p.ip;
  });
  return taken ? Standing::Unknown : Standing::PairedAddress;
}

void PeerTable::record(DiscoveredPeer peer) {
  std::lock_guard lock(mu_);
  const Standing standing = standing_of(peer);
  if (auto it = peers_.find(peer.id); it != peers_.end()) {
    it->second = Entry{std::move(peer), standing};
    return;
  }
  if (capacity_ == 0) return;
  if (peers_.size() >= capacity_) {
    // The weakest entry heard longest ago gives way, unless it holds its place more firmly
    // than the newcomer would.
    auto victim = std::ranges::min_element(peers_, [](const auto& a, const auto& b) {
      if (a.second.standing != b.second.standing) return a.second.standing < b.second.standing;
      return a.second.peer.last_seen < b.second.peer.last_seen;
    });
    if (victim->second.standing > standing) return;
    peers_.erase(victim);
  }
  std::string key = peer.id;
  peers_.emplace(std::move(key), Entry{std::move(peer), standing});
}

void PeerTable::set_paired(PairedPeers paired) {
  std::lock_guard lock(mu_);
  paired_ = std::move(paired);
  // Addresses no longer paired give up their entries' standing first, so that none is held
  // by an entry that lost it when the others are judged.
  for (auto& [id, entry] : peers_) {
    if (entry.standing != Standing::PairedAddress) continue;
    if (std::ranges::find(paired_.ips, entry.peer.ip) == paired_.ips.end()) {
      entry.standing = Standing::Unknown;
    }
  }
  for (auto& [id, entry] : peers_) {
    entry.standing = standing_of(entry.peer);
  }
}

PairedPeers PeerTable::paired() const {
  std::lock_guard lock(mu_);
  return paired_;
}

void PeerTable::expire(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(peers_, [&](const auto& entry) { return !is_current(entry.second.peer, now); });
}

std::vector<DiscoveredPeer> PeerTable::current(std::chrono::steady_clock::time_point now) const {
  std::vector<DiscoveredPeer> out;
  std::lock_guard lock(mu_);
  out.reserve(peers_.size());
  for (const auto& [id, entry] : peers_) {
    if (is_current(entry.peer, now)) out.push_back(entry.peer);
  }
  return out;
}

void discovery_announce(const AnnounceParams& params, std::stop_token stop) {
  const auto from = SocketAddress::parse(params.bind_address + ":0");
  if (!from) return;
  auto socket = UdpSocket::bind(*from, {.broadcast = true});
  if (!socket) return;
  while (!stop.stop_requested()) {
    if (params.enabled) {
      if (auto targets = resolve_address(params.target); targets && !targets->empty()) {
        (void)socket->send_to(bytes_of(params.line), targets->front());
      }
    }
    if (!params.enabled) {
      // Nothing to send: sleep until the stop rather than wake every period for nothing.
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait(lock, stop, [] { return false; });
      break;
    }
    if (wait_for_stop(stop, params.period)) break;
  }
}

void discovery_listen(std::string_view own_id, UdpSocket& socket, PeerTable& table,
                      const DiscoveryTimings& timings, std::stop_token stop) {
  std::array<std::uint8_t, kDiscoveryDatagramBuffer> buf{};
  while (!stop.stop_requested()) {
    // Sleeps until a datagram or the stop; entries are filtered by age when read, so nothing
    // waits for an expiry while no datagram comes.
    const auto ready = wait_readable(socket.native(), stop);
    if (ready && !*ready) break;
    buf.fill(0);
    auto got = ready ? socket.recv_from(buf) : std::unexpected(ready.error());
    const auto now = std::chrono::steady_clock::now();
    if (got) {
      auto line = parse_announce_line(std::span(buf.data(), got->size));
      if (!line || line->id == own_id) continue;
      table.record(DiscoveredPeer{.id = std::move(line->id),
                                  .name = std::move(line->name),
                                  .width = line->width,
                                  .height = line->height,
                                  .port = line->port,
                                  .os = line->os,
                                  .ip = got->from.ip_text(),
                                  .last_seen = now});
      table.expire(now);
    } else if (got.error().kind == IoKind::InvalidData ||
               got.error().kind == IoKind::ConnectionReset) {
      // One bad datagram (larger than any line, or an ICMP error of an earlier send): the
      // socket is fine, and pausing here would let a sender hide every other machine.
      continue;
    } else if (wait_for_stop(stop, timings.error_pause)) {
      break;
    }
  }
}

DiscoveryService& DiscoveryService::operator=(DiscoveryService&& other) noexcept {
  if (this != &other) {
    stop();
    table_ = std::move(other.table_);
    port_ = other.port_;
    announce_ = std::move(other.announce_);
    listen_ = std::move(other.listen_);
  }
  return *this;
}

IoResult<DiscoveryService> DiscoveryService::start(DiscoveryConfig config) {
  const auto at = SocketAddress::parse(fmt::format("{}:{}", config.bind_address, config.port));
  if (!at) return io_fail(IoKind::InvalidInput, "invalid discovery bind address");
  auto socket = UdpSocket::bind(*at);
  if (!socket) return std::unexpected(socket.error());
  if (auto r = socket->set_broadcast(true); !r) return std::unexpected(r.error());
  auto bound = socket->local_address();
  if (!bound) return std::unexpected(bound.error());

  DiscoveryService service;
  service.port_ = bound->port;
  service.table_ = std::make_shared<PeerTable>(config.timings.peer_lifetime, config.max_peers,
                                               std::move(config.paired));
  config.announce.period = config.timings.announce_period;
  service.announce_ = std::jthread([params = std::move(config.announce)](std::stop_token stop) {
    discovery_announce(params, stop);
  });
  service.listen_ = std::jthread([own_id = std::move(config.own_id), sock = std::move(*socket),
                                  table = service.table_,
                                  timings = config.timings](std::stop_token stop) mutable {
    discovery_listen(own_id, sock, *table, timings, stop);
  });
  return service;
}

void DiscoveryService::stop() {
  // Both threads sleep until their stop, which wakes them without the network.
  for (std::jthread* t : {&announce_, &listen_}) {
    if (t->joinable()) {
      t->request_stop();
      t->join();
    }
  }
}

}  // namespace qx::net
