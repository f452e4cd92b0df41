#pragma once

// LAN discovery: every running program broadcasts its announce line once a period and
// listens for the lines of the others, keeping a table of the machines heard lately.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/os_kind.h"
#include "core/settings.h"
#include "net/announce.h"
#include "net/io_error.h"
#include "net/socket.h"
#include "net/udp_socket.h"

namespace qx::net {

inline constexpr std::uint16_t kDiscoveryPort = 24800;
inline constexpr std::size_t kDiscoveryDatagramBuffer = 512;
// More machines than any LAN holds; a flood of made-up ids cannot grow the table past it.
inline constexpr std::size_t kDiscoveryMaxPeers = 256;

struct DiscoveryTimings {
  std::chrono::milliseconds announce_period{1000};
  // An entry is current while less than this has passed since its last line.
  std::chrono::milliseconds peer_lifetime{3000};
  // Pause after a receive error, so a broken socket cannot spin.
  std::chrono::milliseconds error_pause{200};
};

struct DiscoveredPeer {
  std::string id;
  std::string name;
  std::uint32_t width = 0;  // 0 x 0 when the line carried no resolution
  std::uint32_t height = 0;
  std::uint16_t port = 0;
  core::OsKind os = core::OsKind::Windows;
  std::string ip;  // the datagram's sender, dotted IPv4 without the port
  std::chrono::steady_clock::time_point last_seen;

  friend bool operator==(const DiscoveredPeer&, const DiscoveredPeer&) = default;
};

// The paired machines as discovery tells them apart: by the install id their announcements
// carry, and by the address they were last reached at (IP texts without port). Never by name:
// anybody can announce any name, and made-up announcements named like a paired machine must
// not push the real one out.
struct PairedPeers {
  std::vector<std::string> ids;
  std::vector<std::string> ips;

  friend bool operator==(const PairedPeers&, const PairedPeers&) = default;
};

// The paired machines of the settings (those with a token, never the own record): the install
// id of each whose record holds one, since a pairing or a session tied it to the record, and
// the address of each.
PairedPeers paired_peers_of(const core::Settings& settings);

// The machines heard lately, by id in byte order. The listener writes it one entry at a time
// and readers copy it; each takes the lock only for that, so the work per datagram stays
// small however many arrive.
class PeerTable {
 public:
  explicit PeerTable(std::chrono::milliseconds lifetime = DiscoveryTimings{}.peer_lifetime,
                     std::size_t capacity = kDiscoveryMaxPeers, PairedPeers paired = {})
      : lifetime_(lifetime), capacity_(capacity), paired_(std::move(paired)) {}

  // Inserts or replaces the entry of peer.id. At capacity a new id takes the place of the
  // entry heard longest ago among those that hold their place least firmly, and is not entered
  // when every entry holds it more firmly than the new one would. Weakest first: a machine not
  // paired; the one entry per paired address that was listed first from there (anybody on the LAN
  // can send from any address, so the address cannot vouch for more); a paired install id.
  void record(DiscoveredPeer peer);
  // Replaces the paired machines, for instance after a pairing; entries already listed are
  // judged again.
  void set_paired(PairedPeers paired);
  PairedPeers paired() const;
  // Drops the entries that are no longer current at `now`.
  void expire(std::chrono::steady_clock::time_point now);
  // Copies of the entries current at `now`, in id order; an entry the listener has not yet
  // expired is left out all the same.
  std::vector<DiscoveredPeer> current(std::chrono::steady_clock::time_point now) const;
  std::vector<DiscoveredPeer> current() const { return current(std::chrono::steady_clock::now()); }

 private:
  enum class Standing { Unknown, PairedAddress, PairedId };
  struct Entry {
    DiscoveredPeer peer;
    Standing standing = Standing::Unknown;
  };

  bool is_current(const DiscoveredPeer& p, std::chrono::steady_clock::time_point now) const {
    return now - p.last_seen < lifetime_;
  }
  // Under mu_.
  Standing standing_of(const DiscoveredPeer& p) const;

  const std::chrono::milliseconds lifetime_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  PairedPeers paired_;
  std::map<std::string, Entry, std::less<>> peers_;
};

// What the announce thread sends and where.
struct AnnounceParams {
  std::string line;
  std::string target = "255.255.255.255:24800";  // resolved before each send
  std::string bind_address = "0.0.0.0";          // the sending socket's address; its port is free
  bool enabled = false;                          // general.discoverable
  std::chrono::milliseconds period = DiscoveryTimings{}.announce_period;
};

// The announce thread's body: sends the line at once and then once a period until stop is
// requested; with announcing off it only waits for the stop, without waking. Send failures are
// ignored: the next period tries again.
void discovery_announce(const AnnounceParams& params, std::stop_token stop);

// The listener thread's body on a socket already bound: enters every well-formed line but the
// own id's into the table and expires old entries, until stop is requested; it sleeps while no
// datagram comes. Malformed, oversized or foreign datagrams are dropped without a trace and the
// next is read at once; only a failing socket makes it pause.
void discovery_listen(std::string_view own_id, UdpSocket& socket, PeerTable& table,
                      const DiscoveryTimings& timings, std::stop_token stop);

struct DiscoveryConfig {
  std::string own_id;  // the settings' install_id: the own line is never entered
  AnnounceParams announce;
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = kDiscoveryPort;
  DiscoveryTimings timings;
  std::size_t max_peers = kDiscoveryMaxPeers;
  // Kept in the table when made-up machines fill it.
  PairedPeers paired;
};

// A running discovery: the announce thread, the listener thread and their peer table.
// Dropping it stops both threads and waits for them.
class DiscoveryService {
 public:
  // Binds the listening socket (broadcasts allowed) and starts both threads; a socket that cannot
  // be set up is the error.
  static IoResult<DiscoveryService> start(DiscoveryConfig config);

  DiscoveryService(DiscoveryService&&) noexcept = default;
  DiscoveryService& operator=(DiscoveryService&&) noexcept;
  ~DiscoveryService() { stop(); }

  // The current machines in id order.
  std::vector<DiscoveredPeer> peers() const { return table_->current(); }
  // The table itself, for readers that may outlive this handle and for telling it of the
  // paired machines.
  std::shared_ptr<PeerTable> table() const { return table_; }
  // The port the listener is bound to (useful when the configuration asked for port 0).
  std::uint16_t port() const { return port_; }

  // Stops both threads (announce first) and waits for them; the table stays readable.
  void stop();

 private:
  DiscoveryService() = default;

  std::shared_ptr<PeerTable> table_;
  std::uint16_t port_ = 0;
  std::jthread announce_;
  std::jthread listen_;
};

// Copies of the current entries of a running discovery, in id order.
inline std::vector<DiscoveredPeer> discovery_peers(const DiscoveryService& service) {
  return service.peers();
}

}  // namespace qx::net
