/*
 * Keeps a bounded map, ordered by id, of connections still waiting to authenticate, each held
 * through a duplicated socket. admit adds one and evicts the oldest when the map is full. The
 * returned ticket removes its entry when it is released, assigned over or destroyed, and its
 * shared_ptr keeps the gate alive meanwhile.
 */
#include "engine/supervisor/admission_gate.h"

#include <fmt/format.h>

#include <vector>

namespace qx::engine {

AdmissionTicket::AdmissionTicket(AdmissionTicket&& other) noexcept
    : gate_(std::move(other.gate_)), id_(other.id_) {}

AdmissionTicket& AdmissionTicket::operator=(AdmissionTicket&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    id_ = other.id_;
  }
  return *this;
}

void AdmissionTicket::release() {
  if (gate_) gate_->release(id_);
  gate_.reset();
}

std::shared_ptr<AdmissionGate> AdmissionGate::create(std::size_t limit) {
  // A limit of zero becomes one, so the eviction loop always leaves room for the newcomer.
  return std::shared_ptr<AdmissionGate>(new AdmissionGate(limit == 0 ? 1 : limit));
}

std::optional<AdmissionTicket> AdmissionGate::admit(const net::Socket& socket,
                                                    const net::SocketAddress& peer,
                                                    RefusalLog& log) {
  auto watch = socket.try_clone();
  if (!watch) return std::nullopt;
  std::vector<Waiting> evicted;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    // Keys only grow, so begin() is the oldest entry. Evicted entries leave the lock in a vector
    // and are shut down and logged only after the lock is released.
    while (waiting_.size() >= limit_) {
      auto oldest = waiting_.begin();
      evicted.push_back(std::move(oldest->second));
      waiting_.erase(oldest);
    }
    id = next_id_++;
    waiting_.emplace(id, Waiting{std::move(*watch), peer});
  }
  for (Waiting& w : evicted) {
    // The session blocked in its first read sees the connection end and goes.
    (void)w.watch.shutdown(net::ShutdownHow::Both);
    log.write(w.peer.ip_text(), "evicted",
              fmt::format("inbound connection from {} dropped: too many connections are "
                          "waiting to authenticate",
                          w.peer.to_string()));
  }
  return AdmissionTicket(shared_from_this(), id);
}

std::size_t AdmissionGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void AdmissionGate::release(std::uint64_t id) {
  // Declared before the lock, so the removed socket is destroyed after the lock is let go.
  std::optional<Waiting> gone;
  std::lock_guard lock(mu_);
  if (auto it = waiting_.find(id); it != waiting_.end()) {
    gone = std::move(it->second);
    waiting_.erase(it);
  }
}

}  // namespace qx::engine
