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

KnownPeer known_by_id_or_address(std::vector<std::string> ids, std::vector<std::string> ips) {
  return [ids = std::move(ids), ips = std::move(ips)](const DiscoveredPeer& p) {
    return std::ranges::find(ids, p.id) != ids.end() || std::ranges::find(ips, p.ip) != ips.end();
  };
}

void PeerTable::record(DiscoveredPeer peer) {
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(peer.id); it != peers_.end()) {
    it->second = std::move(peer);
    return;
  }
  if (capacity_ == 0) return;
  if (peers_.size() >= capacity_) {
    // The unknown entry heard longest ago goes first; a known one only for another known one.
    auto victim = peers_.end();
    bool victim_known = true;
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      const bool known = is_known(it->second);
      if (victim == peers_.end() || (victim_known && !known) ||
          (victim_known == known && it->second.last_seen < victim->second.last_seen)) {
        victim = it;
        victim_known = known;
      }
    }
    if (victim_known && !is_known(peer)) return;
    peers_.erase(victim);
  }
  std::string key = peer.id;
  peers_.emplace(std::move(key), std::move(peer));
}

void PeerTable::expire(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(peers_, [&](const auto& entry) { return !is_current(entry.second, now); });
}

std::vector<DiscoveredPeer> PeerTable::current(std::chrono::steady_clock::time_point now) const {
  std::vector<DiscoveredPeer> out;
  std::lock_guard lock(mu_);
  out.reserve(peers_.size());
  for (const auto& [id, peer] : peers_) {
    if (is_current(peer, now)) out.push_back(peer);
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
                                               std::move(config.known));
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
