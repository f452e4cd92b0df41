/*
 * Lets only one copy of the program run by holding a loopback port. bind claims the port, and the
 * background thread waits until the port is readable, accepts each knock, counts it under mu_,
 * runs the show action under show_mu_ and drops the connection. The destructor's stop request ends
 * both the wait and the retry pause, so shutting down needs no connection. A second copy only
 * connects and closes through knock_running_instance, and report_instance_port_taken explains a
 * failed bind on standard error and in the engine log.
 */
#include "shell/single_instance.h"

#include <fmt/format.h>

#include <condition_variable>

#include "core/engine_log.h"

namespace qx::shell {

net::IoResult<std::unique_ptr<InstanceListener>> InstanceListener::bind(std::uint16_t port,
                                                                        InstanceTimings timings) {
  auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(port));
  if (!listener) return std::unexpected(listener.error());
  const auto local = listener->local_address();
  // The port is read back from the socket because a request for port 0 lets the system choose one;
  // if that read fails, the requested number is kept.
  const std::uint16_t bound = local ? local->port : port;
  return std::unique_ptr<InstanceListener>(
      new InstanceListener(std::move(*listener), bound, timings));
}

InstanceListener::InstanceListener(net::TcpListener listener, std::uint16_t port,
                                   InstanceTimings timings)
    : listener_(std::move(listener)), port_(port), timings_(timings) {
  // The thread starts only after every member it reads has been initialised.
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

InstanceListener::~InstanceListener() {
  // Wakes the listener from its wait at once; it ends without counting or showing.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void InstanceListener::set_show_action(std::function<void()> show) {
  std::lock_guard lock(show_mu_);
  show_ = std::move(show);
}

std::uint64_t InstanceListener::knocks() const {
  std::lock_guard lock(mu_);
  return knocks_;
}

void InstanceListener::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Not accept alone: the owner's stop must end the wait without a knock, which needs a
    // loopback that works.
    const auto ready = net::wait_readable(listener_.native(), stop);
    // A wait that returns false, with no connection ready, goes back to the stop check instead of
    // calling accept.
    if (ready && !*ready) continue;
    auto accepted = ready ? listener_.accept() : std::unexpected(ready.error());
    if (!accepted) {
      // A failed wait or accept pauses for timings_.retry so that a lasting error does not spin.
      // The predicate never holds, so only the timeout or the stop token ends the pause. The local
      // mutex exists only because the wait needs a lock.
      std::mutex pause_mu;
      std::condition_variable_any pause;
      std::unique_lock lock(pause_mu);
      pause.wait_for(lock, stop, timings_.retry, [] { return false; });
      continue;
    }
    {
      std::lock_guard lock(mu_);
      ++knocks_;
    }
    {
      // show_mu_ is held across the call, which lets set_show_action, called with an empty action,
      // wait until a running show has finished.
      std::lock_guard lock(show_mu_);
      if (show_) show_();
    }
    // The accepted connection closes here, unread.
  }
}

void knock_running_instance(std::uint16_t port, InstanceTimings timings) {
  (void)net::Socket::connect(net::SocketAddress::loopback_v4(port), timings.knock_timeout);
}

void report_instance_port_taken(const std::filesystem::path& config_folder, std::uint16_t port,
                                const net::IoError& bind_error) {
  const std::string text = fmt::format(
      "quorvex stops: 127.0.0.1:{} is taken ({}); normally by the running copy, which was asked "
      "to show its window, but any local program can hold it",
      port, bind_error.text);
  fmt::print(stderr, "{}\n", text);
  core::append_engine_log(config_folder, text);
}

}  // namespace qx::shell
