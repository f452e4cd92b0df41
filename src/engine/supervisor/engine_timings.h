#pragma once

// Every port, address and time limit of the engine in one place. The defaults are the values
// the program runs with; tests shrink the times and give each engine its own loopback address
// or port 0, so that nothing waits through a real time-out and parallel tests never collide.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/controller/controller_timings.h"
#include "engine/supervisor/refusal_log.h"
#include "net/relay_client.h"
#include "net/timings.h"

namespace qx::engine {

// Relay sessions: the bridge of the controlling side, the responder of the controlled side and
// the pumps between them. Every wait inside a relay thread is at most pump_poll long, so a stop
// flag is seen within it.
struct RelaySessionTimings {
  // The bridge's wait for the peer to come to the relay, and the responder's window between
  // checks of the engine's stop flag.
  std::chrono::milliseconds bridge_peer_wait{75000};
  std::chrono::milliseconds responder_peer_window{5000};
  // From sending the own handshake frame to receiving the peer's.
  std::chrono::milliseconds handshake_limit{20000};
  // Each of the two connections of a direct attempt, and the responder's informational one.
  std::chrono::milliseconds punch_connect_timeout{2500};
  // Read time-out of the local and direct sockets, and the pumps' wait for a relay event.
  std::chrono::milliseconds pump_poll{500};
  // The loopback listener's poll for its one connection.
  std::chrono::milliseconds accept_poll{100};
  // The wait before a record refused by a full relay queue is offered again.
  std::chrono::milliseconds queue_full_retry{5};
  // How often the responder's stop watch looks at the engine's stop flag.
  std::chrono::milliseconds stop_watch_poll{200};
  // The responder's wait after failed cycles, by failures in a row (the last entry for four and
  // more), slept in slices so that a stop is noticed promptly.
  std::array<std::chrono::milliseconds, 5> responder_backoff{
      std::chrono::milliseconds{3000}, std::chrono::milliseconds{6000},
      std::chrono::milliseconds{12000}, std::chrono::milliseconds{24000},
      std::chrono::milliseconds{30000}};
  std::chrono::milliseconds backoff_slice{100};
  // The relay client's own limits.
  net::RelayTimings client;
};

struct EngineTimings {
  // Listener: the peer port on every IPv4 interface. Port 0 takes any free port; the bound one
  // is reported in EngineShared::bound_port.
  std::uint16_t listen_port = 24801;
  std::string bind_ip = "0.0.0.0";
  // A port still held (for example by the engine being replaced) is retried this long.
  std::chrono::milliseconds bind_retry_window{3000};
  std::chrono::milliseconds bind_retry_interval{150};
  // Connections that have not yet shown a valid first frame; past this bound the oldest waiting
  // one is dropped, so a flood of silent connections cannot pin threads or lock out a real peer.
  std::size_t max_unauthenticated = 32;
  // How many lines about refused unauthenticated connections (and others that anybody who
  // reaches the port can cause, such as pairing requests) reach the log.
  RefusalLogLimits refusal_log;
  // Accept failures in a row (with a pause after each) before the listener gives up; a failure
  // that belongs to one connection or a brief lack of descriptors must not end it.
  std::uint32_t accept_failure_limit = 25;
  std::chrono::milliseconds accept_failure_pause{200};

  // Controlled session.
  std::chrono::milliseconds first_frame_timeout{10000};
  std::chrono::milliseconds session_read_timeout{5000};
  // A controller silent for this many read time-outs (45 s) is presumed dead. What it holds
  // down is let go of sooner, once it has been silent for the controlling side's own
  // heartbeat loss (controller.heartbeat_loss).
  std::uint32_t idle_read_timeouts = 9;
  // How many lines one session's frames can add to the log (failed injections, frames this
  // machine does not serve, screen streams switched on and off): a few of each cause, for at
  // most 16 causes per window. The first lines of those 16 and the two notices (no more
  // repeats, no more lines) fit in the total beside the repeats, so no repeats keep a new cause
  // out.
  LogBudgetLimits session_log{.per_source = 5, .total = 40, .repeats = 22, .sources = 16};

  // Screen stream: at most one capture per round.
  std::chrono::milliseconds screen_round{180};

  // Status: a round-trip sample older than this is no longer shown.
  std::chrono::milliseconds rtt_max_age{10000};

  // Proving a granted token against its peer (connect_with_grant).
  std::chrono::milliseconds grant_connect_timeout{6000};
  std::chrono::milliseconds grant_unreachable_limit{12000};
  std::chrono::milliseconds grant_accept_limit{45000};
  std::chrono::milliseconds grant_retry_interval{3000};

  // LAN pairing requests. The requester waits for the verdict the answer wait plus a margin,
  // so that the responder's own "no answer" verdict arrives before the requester gives up.
  std::chrono::milliseconds pair_connect_timeout{6000};
  std::chrono::milliseconds pair_verdict_margin{15000};
  // Bounds each read of the pairing hello.
  std::chrono::milliseconds pair_hello_timeout{10000};
  // How often the responder looks at the parked request for the local user's answer.
  std::chrono::milliseconds pair_answer_poll{120};
  // A fixed wait for the local user's answer; unset, QUORVEX_PAIR_REQ_WAIT_MS or 60 s applies.
  std::optional<std::chrono::milliseconds> pair_request_wait;
  // After its request ended without a pairing, an address is answered busy for this long, so
  // that a neighbour asking again at once cannot keep the one request slot from others.
  std::chrono::milliseconds pair_request_cooldown{60000};
  // A requester answered busy waits in a queue for its turn, before those that already had
  // one; while the slot is taken, it keeps its place this long after it last asked.
  std::chrono::milliseconds pair_queue_hold{120000};
  // Once the slot is free, those waiting have this long to ask again and claim it, in order;
  // then it goes to whoever asks first. About the time a person takes to send the request
  // again after a busy answer, so that places nobody claims keep nobody out for long.
  std::chrono::milliseconds pair_queue_grace{10000};
  // A request pending for less than this was hardly on the screen (the devices page asks for
  // the pending request once a second: this is two of its asks), so it gives those waiting no
  // claim on the slot: a neighbour cannot keep a requester out with requests nobody sees.
  std::chrono::milliseconds pair_request_seen{2000};
  // The controlling side: its sessions and its connect loop.
  ControllerTimings controller;

  // Relay sessions through the relay server or a direct path found with its help.
  RelaySessionTimings relay;

  // Presence: one pass every so often, and a heartbeat to the account service at most once per
  // heartbeat interval.
  std::chrono::milliseconds presence_pass_interval{10000};
  std::chrono::milliseconds presence_heartbeat_interval{30000};

  // Peer transport: send time-out of every connection, wait for an Auth verdict.
  net::NetTimings net;
};

}  // namespace qx::engine
