// A Ping/Pong round trip over two Conns on loopback, against the same exchange of 5-byte
// frames over raw sockets with plain send/recv: the framing, queueing and error handling of
// Conn should cost little next to the system calls. Loopback latency swings with the
// machine's load, so the two round trips alternate within one loop and each side's median
// is compared.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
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

double median(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_PingPongConnVsRawSocket(benchmark::State& state) {
  // Conn on both ends.
  auto [conn_client_socket, conn_server_socket] = loopback_sockets();
  qx::net::Conn client = qx::net::conn_new(std::move(conn_client_socket));
  qx::net::Conn server = qx::net::conn_new(std::move(conn_server_socket));
  std::jthread conn_echo([&server] {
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
  std::jthread raw_echo([raw_server_fd] {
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
BENCHMARK(BM_PingPongConnVsRawSocket);

}  // namespace

int main(int argc, char** argv) {
  qx::bench::RunReport report;
  qx::bench::run_all(argc, argv, report);
  const char* name = "BM_PingPongConnVsRawSocket";
  if (!report.has(name)) return 0;
  fmt::print(
      "Ping/Pong round trip, median: over Conn {:.1f} us, over raw sockets {:.1f} us; "
      "ratio {:.2f} (goal: at most 1.2)\n",
      report.counter(name, "conn_us"), report.counter(name, "raw_us"),
      report.counter(name, "ratio"));
  return 0;
}
