// Input through a real controlled session: a controller sends bursts of 63 MouseMove frames and a
// Ping over loopback, and the engine's session decodes, injects (into a counting sink) and
// answers Pong. The reference moves the same bytes over raw loopback sockets to a peer that only
// reads them and answers five bytes, so the ratio is what the session adds to the transport.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "engine/supervisor/engine.h"
#include "net/auth.h"
#include "net/conn.h"
#include "net/frame.h"
#include "run_report.h"

namespace {

// A burst is 63 moves followed by one Ping, and the single reply to that Ping closes each
// iteration.
constexpr int kMovesPerBurst = 63;

// inject adds the batch size to count and reports the whole batch as injected. The counter is
// relaxed because only the total matters, not its order relative to other memory.
class CountingSink : public qx::platform::InputSink {
 public:
  std::size_t inject(std::span<const qx::platform::SyntheticInput> batch) override {
    count.fetch_add(batch.size(), std::memory_order_relaxed);
    return batch.size();
  }
  qx::platform::ScreenSize screen_size() const override { return {1920, 1080}; }
  std::optional<qx::platform::ScreenPoint> cursor_position() const override {
    return qx::platform::ScreenPoint{960, 540};
  }
  std::atomic<std::size_t> count{0};
};

// dx alternates between -1.0 and 1.0, so the moves go back and forth. All frames are joined into
// one buffer so that one write_all sends the whole burst.
qx::net::Bytes burst() {
  qx::net::Bytes bytes;
  for (int i = 0; i < kMovesPerBurst; ++i) {
    const auto frame = qx::net::encode_frame(qx::net::MouseMove{i % 2 ? 1.0 : -1.0, 0.5});
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  const auto ping = qx::net::encode_frame(qx::net::Ping{});
  bytes.insert(bytes.end(), ping.begin(), ping.end());
  return bytes;
}

// mkdtemp fills in the XXXXXX of the pattern in place; when it fails, the empty path is returned.
std::filesystem::path temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qx-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
}

void BM_ControlledSessionBurst(benchmark::State& state) {
  const auto folder = temp_folder();
  auto sink = std::make_shared<CountingSink>();
  qx::engine::EngineTimings timings;
  timings.listen_port = 0;
  timings.bind_ip = "127.0.0.1";
  {
    qx::engine::EngineContext context(folder, sink, timings);
    qx::core::Settings settings;
    settings.clipboard = {false, false, false};
    settings.machines.push_back({.id = "ctl", .name = "Controller", .token = "bench-token"});
    auto engine = qx::engine::start_engine(context, settings);
    // Port 0 leaves the choice to the system, so bound_port stays 0 until the listener is bound.
    while (engine.shared->bound_port.load() == 0)
      std::this_thread::yield();
    auto conn = qx::net::connect_peer(fmt::format("127.0.0.1:{}", engine.shared->bound_port.load()),
                                      std::chrono::seconds(5));
    if (!conn || !qx::net::auth_client(*conn, "bench-token")) {
      state.SkipWithError("no session");
    } else {
      const auto bytes = burst();
      for (auto _ : state) {
        (void)conn->socket.write_all(bytes);
        // Waiting for the reply keeps one burst in flight per iteration.
        auto pong = qx::net::conn_recv(*conn);
        if (!pong || !*pong) {
          state.SkipWithError("session ended");
          break;
        }
      }
      // Items are moves, not bursts, so the reported rate is in moves per second.
      state.SetItemsProcessed(state.iterations() * kMovesPerBurst);
    }
    qx::engine::engine_stop(engine);
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ControlledSessionBurst)->Repetitions(3)->UseRealTime();

// Both ends turn on no-delay. The peer thread reads exactly one burst's worth of bytes, then
// writes a Pong, mirroring the session without decoding anything.
void BM_RawLoopbackReference(benchmark::State& state) {
  auto listener = qx::net::TcpListener::bind(qx::net::SocketAddress::loopback_v4(0)).value();
  auto client =
      qx::net::Socket::connect(listener.local_address().value(), std::chrono::seconds(5)).value();
  (void)client.set_nodelay(true);
  auto server = std::move(listener.accept().value().socket);
  (void)server.set_nodelay(true);
  const auto bytes = burst();
  std::jthread peer([&server, size = bytes.size()] {
    std::vector<std::uint8_t> buffer(size);
    const auto pong = qx::net::encode_frame(qx::net::Pong{});
    for (;;) {
      std::size_t got = 0;
      while (got < size) {
        auto n = server.read(std::span(buffer).subspan(got));
        if (!n || *n == 0) return;
        got += *n;
      }
      if (!server.write_all(pong)) return;
    }
  });
  // The client reads until it has 5 bytes or the connection ends.
  std::uint8_t answer[5];
  for (auto _ : state) {
    (void)client.write_all(bytes);
    std::size_t got = 0;
    while (got < sizeof answer) {
      auto n = client.read(std::span(answer).subspan(got));
      if (!n || *n == 0) break;
      got += *n;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMovesPerBurst);
  // The peer jthread is destroyed before client and joins the peer. Closing client first makes the
  // peer's read end so that join can return.
  client.close();
}
BENCHMARK(BM_RawLoopbackReference)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qx::bench::RunReport report;
  qx::bench::run_all(argc, argv, report);
  // UseRealTime adds the /real_time suffix to the names under which the results are reported.
  const std::string session_name = "BM_ControlledSessionBurst/real_time";
  const std::string raw_name = "BM_RawLoopbackReference/real_time";
  if (!report.has(session_name) || !report.has(raw_name)) return 0;
  const double session = report.seconds_per_iteration(session_name);
  const double raw = report.seconds_per_iteration(raw_name);
  // Moves per second are 63 × 1e-6 / seconds per burst: at 20 µs per burst that is 3.15 million
  // moves/s.
  fmt::print(
      "Controlled session: {:.2f} million injected moves/s ({:.1f} us per burst of {} and a "
      "Ping); {:.2f}x the time of moving the same bytes over raw loopback ({:.1f} us)\n",
      kMovesPerBurst * 1e-6 / session, session * 1e6, kMovesPerBurst, session / raw, raw * 1e6);
  return 0;
}
