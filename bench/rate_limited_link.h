#pragma once

// A slow link of the benchmarks' own between loopback endpoints: a TCP forwarder that passes
// each direction at a fixed rate, as a slow network would. What a sender has written waits in
// the forwarder's receive buffer, kept small as a router's queue is, and the forwarder takes it
// in packets, each handed on once its bytes would have crossed the link.

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace qx::bench {

class RateLimitedLink {
 public:
  // queue_bytes: the receive buffer asked for on each of the forwarder's sockets, the queue in
  // front of the link.
  RateLimitedLink(net::SocketAddress target, double bits_per_second, int queue_bytes = 16384)
      : target_(target),
        bytes_per_second_(bits_per_second / 8),
        queue_bytes_(queue_bytes),
        listener_(net::TcpListener::bind(net::SocketAddress::loopback_v4(0)).value()) {
    limit_queue(listener_.native());  // accepted connections take the listener's buffer
    accepting_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }

  ~RateLimitedLink() {
    accepting_.request_stop();
    if (accepting_.joinable()) accepting_.join();
    stop_.store(true);
    {
      std::lock_guard lock(mu_);
      for (auto& c : connections_) {
        (void)c->client.shutdown(net::ShutdownHow::Both);
        (void)c->server.shutdown(net::ShutdownHow::Both);
      }
    }
    std::lock_guard lock(mu_);
    connections_.clear();  // joins the pumps
  }
  RateLimitedLink(const RateLimitedLink&) = delete;
  RateLimitedLink& operator=(const RateLimitedLink&) = delete;

  std::uint16_t port() const { return listener_.local_address().value().port; }
  std::string address() const { return fmt::format("127.0.0.1:{}", port()); }
  // Connections taken since the start.
  int connections() const { return accepted_.load(); }

 private:
  // One packet of the link: what the forwarder takes from its queue at a time.
  static constexpr std::size_t kPacketBytes = 1500;
  // A pump that wakes this much later than its packet was through still counts the link as
  // busy meanwhile: a late wake-up of this process is no idle time of the link.
  static constexpr std::chrono::microseconds kLateWake{2000};

  struct Connection {
    net::Socket client;
    net::Socket server;
    std::jthread up;
    std::jthread down;
  };

  void limit_queue(net::NativeSocket s) const {
    (void)::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVBUF, &queue_bytes_,
                       sizeof queue_bytes_);
  }

  void accept_loop(std::stop_token stop) {
    for (;;) {
      auto ready = net::wait_readable(listener_.native(), stop);
      if (!ready || !*ready) return;
      auto accepted = listener_.accept();
      if (!accepted) continue;
      auto server = net::Socket::connect(target_, std::chrono::seconds(5));
      if (!server) continue;
      limit_queue(server->native());
      (void)accepted->socket.set_nodelay(true);
      (void)server->set_nodelay(true);
      auto c = std::make_unique<Connection>();
      c->client = std::move(accepted->socket);
      c->server = std::move(*server);
      auto client_copy = c->client.try_clone();
      auto server_copy = c->server.try_clone();
      if (!client_copy || !server_copy) continue;
      c->up = std::jthread(
          [this, from = std::move(*client_copy), &to = c->server]() mutable { pump(from, to); });
      c->down = std::jthread(
          [this, from = std::move(*server_copy), &to = c->client]() mutable { pump(from, to); });
      accepted_.fetch_add(1);
      std::lock_guard lock(mu_);
      connections_.push_back(std::move(c));
    }
  }

  void pump(net::Socket& from, net::Socket& to) {
    (void)from.set_read_timeout(std::chrono::milliseconds(50));
    std::vector<std::uint8_t> packet(kPacketBytes);
    auto free_at = std::chrono::steady_clock::now();
    while (!stop_.load()) {
      auto got = from.read(packet);
      if (!got) {
        if (net::is_timeout(got.error())) continue;
        break;
      }
      if (*got == 0) break;
      const auto now = std::chrono::steady_clock::now();
      const auto start = now - free_at < kLateWake ? free_at : now;
      free_at =
          start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(*got) / bytes_per_second_));
      std::this_thread::sleep_until(free_at);
      if (!to.write_all(std::span(packet.data(), *got))) break;
    }
    (void)from.shutdown(net::ShutdownHow::Both);
    (void)to.shutdown(net::ShutdownHow::Both);
  }

  const net::SocketAddress target_;
  const double bytes_per_second_;
  const int queue_bytes_;
  net::TcpListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::jthread accepting_;
};

}  // namespace qx::bench
