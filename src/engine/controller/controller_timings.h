#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qx::engine {

// The controlling side's limits: one live session and the loop that keeps it up.
struct ControllerTimings {
  // Session set-up.
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds probe_timeout{2000};
  // Session loop: it wakes at least this often and takes at most max_batch events a round.
  std::chrono::milliseconds input_wait{500};
  std::size_t max_batch = 512;
  // Heartbeat: a Ping once this much passed since the last one; the peer counts as lost once
  // this much passed without a Pong.
  std::chrono::milliseconds ping_interval{2000};
  std::chrono::milliseconds heartbeat_loss{6000};

  // Connect loop: the wait before the next attempt, by failures in a row (the last entry for
  // four and more), slept in slices so that a stop is noticed promptly.
  std::array<std::chrono::milliseconds, 5> reconnect_waits{
      std::chrono::milliseconds{3000}, std::chrono::milliseconds{6000},
      std::chrono::milliseconds{12000}, std::chrono::milliseconds{24000},
      std::chrono::milliseconds{30000}};
  std::chrono::milliseconds wait_slice{100};
  // A session that reached its peer and lasted this long starts a new run of failures.
  std::chrono::milliseconds long_session{10000};
  // Giving up: failures in a row before "offline", and before "error" without auto-reconnect.
  std::uint32_t offline_after = 10;
  std::uint32_t give_up_without_reconnect = 3;

  // Address healing: the peer port of addresses from the account's device list, and the LAN
  // announcements listened to when no discovery of this program runs.
  std::uint16_t account_peer_port = 24801;
  std::string rediscovery_bind_ip = "0.0.0.0";
  std::uint16_t discovery_port = 24800;
  std::chrono::milliseconds rediscovery_listen{1200};
  std::chrono::milliseconds rediscovery_read_timeout{200};
};

}  // namespace qx::engine
