#pragma once

// Runs test code inside a network namespace of its own: a private loopback on which fixed
// ports (such as the discovery port) and broadcasts cannot meet anything outside the test, or
// no working loopback at all. Creating one needs root (CI runs as root); callers skip when it
// is refused.

#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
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

// The exit code of a child that could not move into a network namespace of its own.
inline constexpr int kNoNetns = 77;

enum class Loopback { Up, Down };

// Starts body in a child process that has moved into a new network namespace, its loopback up
// or left down as a new namespace has it: then nothing there reaches this machine through
// 127.0.0.1, as where the network is not set up. A child of its own rather than a thread, so
// that a test can end work that never returns. The child ends with body's result, or with
// kNoNetns; -1 when no child could be started.
inline pid_t fork_into_private_netns(Loopback loopback, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoNetns);
  if (loopback == Loopback::Up && !detail::bring_loopback_up()) ::_exit(kNoNetns);
  ::_exit(body());
}

// Whether every other thread of this process sleeps in the kernel: in such a child, that the
// work under test has reached its wait (for a connection, a datagram), so that a stop requested
// next finds it there rather than on its way to it.
inline bool other_threads_asleep() {
  const std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream in(task.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "tid (name) state ...": the name may hold anything, the state follows its last ')'.
    const auto end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'S') return false;
  }
  return true;
}

// The exit code of child once it has ended (128 + the signal for one that a signal ended), or
// nullopt when it had not ended within limit: the child is killed then.
inline std::optional<int> wait_child(pid_t child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace qx::test
