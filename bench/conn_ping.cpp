// A Ping/Pong round trip over two Conns on loopback, against the same exchange of 5-byte
// frames over raw sockets with plain send/recv: the framing, queueing and error handling of
// Conn should cost little next to the system calls. Loopback latency swings with the
// machine's load, so the two round trips alternate within one loop and each side's median
// is compared. Where the echoing thread runs decides most of a round trip (waking a thread on
// another core costs far more than the work), so both pairs are pinned alike: once with the
// echo on the caller's core and once on another core, and each placement has its own ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/conn.h"
#include "run_report.h"

namespace {

using Clock = std::chrono::steady_clock;

std::pair<qx::net::Socket, qx::net::Socket> loopback_sockets() {
  auto listener = qx::net::TcpListener::bind(qx::net::SocketAddress::loopback_v4(0)).value();
  auto client =
      qx::net::Socket::connect(listener.local_address().value(), std::chrono::seconds(5)).value();
  auto server = std::move(listener.accept().value().socket);
  return {std::move(client), std::move(server)};
}

bool read_exact(int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// The first two processors this process may run on: the caller's core and the other one.
std::pair<int, int> two_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.empty()) return {0, 0};
  return {cpus.front(), cpus.back()};
}

void pin_current_thread(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// Pins the calling thread for its lifetime in a scope and gives back its old processors after.
class PinnedScope {
 public:
  explicit PinnedScope(int cpu) {
    pthread_getaffinity_np(pthread_self(), sizeof before_, &before_);
    pin_current_thread(cpu);
  }
  ~PinnedScope() { pthread_setaffinity_np(pthread_self(), sizeof before_, &before_); }
  PinnedScope(const PinnedScope&) = delete;
  PinnedScope& operator=(const PinnedScope&) = delete;

 private:
  cpu_set_t before_;
};

double median(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Argument 0: the echo threads share the caller's core; 1: they run on another core.
void BM_PingPongConnVsRawSocket(benchmark::State& state) {
  const auto [caller_cpu, other_cpu] = two_cpus();
  const int echo_cpu = state.range(0) == 0 ? caller_cpu : other_cpu;
  PinnedScope pinned(caller_cpu);

  // Conn on both ends.
  auto [conn_client_socket, conn_server_socket] = loopback_sockets();
  qx::net::Conn client = qx::net::conn_new(std::move(conn_client_socket));
  qx::net::Conn server = qx::net::conn_new(std::move(conn_server_socket));
  std::jthread conn_echo([&server, echo_cpu] {
    pin_current_thread(echo_cpu);
    for (;;) {
      auto m = qx::net::conn_recv(server);
      if (!m || !*m) return;
      if (!qx::net::conn_send(server, qx::net::Pong{})) return;
    }
  });

  // The reference: the same bytes with send/recv and nothing else.
  auto [raw_client, raw_server] = loopback_sockets();
  const int one = 1;
  const int raw_client_fd = static_cast<int>(raw_client.native());
  const int raw_server_fd = static_cast<int>(raw_server.native());
  for (int fd : {raw_client_fd, raw_server_fd}) {
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::jthread raw_echo([raw_server_fd, echo_cpu] {
    pin_current_thread(echo_cpu);
    unsigned char frame[5];
    const unsigned char pong[5] = {1, 0, 0, 0, 13};
    while (read_exact(raw_server_fd, frame, sizeof frame)) {
      if (::send(raw_server_fd, pong, sizeof pong, MSG_NOSIGNAL) != sizeof pong) return;
    }
  });
  const unsigned char ping[5] = {1, 0, 0, 0, 12};
  unsigned char reply[5];

  std::vector<double> conn_times;
  std::vector<double> raw_times;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!qx::net::conn_send(client, qx::net::Ping{})) state.SkipWithError("send failed");
    auto pong = qx::net::conn_recv(client);
    if (!pong || !*pong) state.SkipWithError("receive failed");
    const auto t1 = Clock::now();
    if (::send(raw_client_fd, ping, sizeof ping, MSG_NOSIGNAL) != sizeof ping) {
      state.SkipWithError("send failed");
    }
    if (!read_exact(raw_client_fd, reply, sizeof reply)) state.SkipWithError("receive failed");
    const auto t2 = Clock::now();
    conn_times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    raw_times.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  (void)client.socket.shutdown(qx::net::ShutdownHow::Both);
  ::shutdown(raw_client_fd, SHUT_RDWR);

  if (conn_times.empty()) return;
  const double conn_us = median(conn_times);
  const double raw_us = median(raw_times);
  state.counters["conn_us"] = conn_us;
  state.counters["raw_us"] = raw_us;
  state.counters["ratio"] = conn_us / raw_us;
}
BENCHMARK(BM_PingPongConnVsRawSocket)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  qx::bench::RunReport report;
  qx::bench::run_all(argc, argv, report);
  const auto [caller_cpu, other_cpu] = two_cpus();
  for (const auto& [arg, placement] :
       {std::pair{"0", "echo on the same core"}, std::pair{"1", "echo on another core"}}) {
    const std::string name = std::string("BM_PingPongConnVsRawSocket/") + arg;
    if (!report.has(name)) continue;
    if (caller_cpu == other_cpu && std::string(arg) == "1") {
      fmt::print("Ping/Pong round trip, {}: only one processor is available\n", placement);
      continue;
    }
    fmt::print(
        "Ping/Pong round trip, median, {}: over Conn {:.1f} us, over raw sockets {:.1f} us; "
        "ratio {:.2f} (goal: at most 1.2)\n",
        placement, report.counter(name, "conn_us"), report.counter(name, "raw_us"),
        report.counter(name, "ratio"));
  }
  return 0;
}
