#include "shell/single_instance.h"

#include <condition_variable>

namespace qx::shell {

net::IoResult<std::unique_ptr<InstanceListener>> InstanceListener::bind(std::uint16_t port,
                                                                        InstanceTimings timings) {
  auto listener = net::TcpListener::bind(net::SocketAddress::loopback_v4(port));
  if (!listener) return std::unexpected(listener.error());
  const auto local = listener->local_address();
  const std::uint16_t bound = local ? local->port : port;
  return std::unique_ptr<InstanceListener>(
      new InstanceListener(std::move(*listener), bound, timings));
}

InstanceListener::InstanceListener(net::TcpListener listener, std::uint16_t port,
                                   InstanceTimings timings)
    : listener_(std::move(listener)), port_(port), timings_(timings) {
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

InstanceListener::~InstanceListener() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void InstanceListener::set_show_action(std::function<void()> show) {
  std::lock_guard lock(mu_);
  show_ = std::move(show);
}

std::uint64_t InstanceListener::knocks() const {
  std::lock_guard lock(mu_);
  return knocks_;
}

void InstanceListener::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // Waiting in slices lets the owner stop the thread; accept alone would block for ever.
    const auto ready = net::wait_readable(listener_.native(), timings_.retry);
    if (!ready || !*ready) continue;
    auto accepted = listener_.accept();
    if (!accepted) {
      std::mutex pause_mu;
      std::condition_variable_any pause;
      std::unique_lock lock(pause_mu);
      pause.wait_for(lock, stop, timings_.retry, [] { return false; });
      continue;
    }
    std::function<void()> show;
    {
      std::lock_guard lock(mu_);
      ++knocks_;
      show = show_;
    }
    if (show) show();
    // The accepted connection closes here, unread.
  }
}

void knock_running_instance(std::uint16_t port, InstanceTimings timings) {
  (void)net::Socket::connect(net::SocketAddress::loopback_v4(port), timings.knock_timeout);
}

}  // namespace qx::shell
