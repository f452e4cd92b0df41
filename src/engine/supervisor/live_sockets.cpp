/*
 * A Registration lists its socket under a fresh id for as long as it lives; shut_down_all marks
 * the set closed and shuts every listed socket, and any registration made after that shuts its
 * socket at once and stays unlisted.
 */
#include "engine/supervisor/live_sockets.h"

namespace qx::engine {

LiveSockets::Registration::Registration(LiveSockets& owner, net::Socket& socket) : owner_(&owner) {
  std::lock_guard lock(owner.mu_);
  if (owner.closed_) {
    (void)socket.shutdown(net::ShutdownHow::Both);
    owner_ = nullptr;
    return;
  }
  // Ids start at 1, so 0 is left for a registration that was never listed.
  id_ = ++owner.next_;
  owner.sockets_.emplace(id_, &socket);
}

LiveSockets::Registration::~Registration() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mu_);
  owner_->sockets_.erase(id_);
}

void LiveSockets::shut_down_all() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Under the lock: a registration ends (and its socket may close) only after this.
  for (auto& [id, socket] : sockets_)
    (void)socket->shutdown(net::ShutdownHow::Both);
}

void LiveSockets::shut_down(std::uint64_t id) {
  std::lock_guard lock(mu_);
  if (auto it = sockets_.find(id); it != sockets_.end())
    (void)it->second->shutdown(net::ShutdownHow::Both);
}

}  // namespace qx::engine
