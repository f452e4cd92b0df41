#pragma once

// The connections of an engine's sessions, so that stopping the engine can cut them: a session
// blocked in a read then ends at once instead of after its read time-out, and the engine's
// threads end within moments of the stop.

#include <cstdint>
#include <map>
#include <mutex>

#include "net/socket.h"

namespace qx::engine {

class LiveSockets {
 public:
  // Keeps a socket listed while it lives; the socket must outlive the registration.
  class Registration {
   public:
    Registration() = default;
    Registration(LiveSockets& owner, net::Socket& socket);
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    // What shut_down takes; 0 for a socket that was shut at once because the owner was closed.
    std::uint64_t id() const { return id_; }

   private:
    LiveSockets* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  // Shuts every listed socket down both ways, and every one listed from now on at once.
  void shut_down_all();
  // Shuts one listed socket down both ways; nothing when it is no longer listed.
  void shut_down(std::uint64_t id);

 private:
  std::mutex mu_;
  std::map<std::uint64_t, net::Socket*> sockets_;
  std::uint64_t next_ = 0;
  bool closed_ = false;
};

}  // namespace qx::engine
