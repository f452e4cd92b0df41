#pragma once

// Runs test code inside a network namespace of its own: a private loopback on which fixed
// ports (such as the discovery port) and broadcasts cannot meet anything outside the test.
// Creating one needs root (CI runs as root); callers skip when it is refused.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace qx::test {

namespace detail {

inline bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

}  // namespace detail

// Runs body on a thread that has moved into a new network namespace with loopback up and the
// limited broadcast address 255.255.255.255 routed to it. Threads that body starts, and the
// sockets it opens, stay in that namespace. False (body not run) when no namespace could be
// made.
inline bool run_in_private_netns(const std::function<void()>& body) {
  bool ran = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0 || !detail::bring_loopback_up()) return;
    // A child started from this thread inherits its namespace.
    if (std::system("ip route add broadcast 255.255.255.255 dev lo table local scope link "
                    "src 127.0.0.1 >/dev/null 2>&1") != 0) {
      return;
    }
    ran = true;
    body();
  });
  t.join();
  return ran;
}

}  // namespace qx::test
