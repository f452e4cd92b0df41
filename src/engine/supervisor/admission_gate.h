#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/supervisor/refusal_log.h"
#include "net/socket.h"

namespace qx::engine {

class AdmissionGate;

// A connection's place among those that have not yet shown a valid first frame; given up by
// release() or on destruction.
class AdmissionTicket {
 public:
  AdmissionTicket() = default;
  AdmissionTicket(AdmissionTicket&& other) noexcept;
  AdmissionTicket& operator=(AdmissionTicket&& other) noexcept;
  ~AdmissionTicket() { release(); }

  void release();

 private:
  friend class AdmissionGate;
  AdmissionTicket(std::shared_ptr<AdmissionGate> gate, std::uint64_t id)
      : gate_(std::move(gate)), id_(id) {}

  std::shared_ptr<AdmissionGate> gate_;
  std::uint64_t id_ = 0;
};

// Bounds the connections that are accepted but not yet authenticated. A newcomer beyond the
// bound makes the gate shut the oldest waiting connection down: a flood of silent or slow
// connections then costs its senders their own connections rather than locking out a
// controller that authenticates at once.
class AdmissionGate : public std::enable_shared_from_this<AdmissionGate> {
 public:
  static std::shared_ptr<AdmissionGate> create(std::size_t limit);

  // Registers a connection by a duplicate of its socket (the gate shuts that one down to evict
  // it) and its address for the log. None when the socket cannot be duplicated.
  std::optional<AdmissionTicket> admit(const net::Socket& socket, const net::SocketAddress& peer,
                                       RefusalLog& log);
  std::size_t waiting() const;

 private:
  friend class AdmissionTicket;
  explicit AdmissionGate(std::size_t limit) : limit_(limit) {}
  void release(std::uint64_t id);

  struct Waiting {
    net::Socket watch;
    net::SocketAddress peer;
  };

  mutable std::mutex mu_;
  const std::size_t limit_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Waiting> waiting_;  // by age: ids only grow
};

}  // namespace qx::engine
