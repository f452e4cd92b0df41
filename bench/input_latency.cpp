// The road of one pointer movement, timed: a scripted capture event on machine A goes through
// A's controller session (crossing decision, frame, loopback TCP) to B's controlled session,
// which injects it into a sink that notes the time. Each event waits for the one before it,
// so every sample is one event's own latency. The reference is the one-way time of a small
// write over raw loopback TCP, sampled alternately with the road so that both see the same
// machine load.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "engine/controller/connect_loop.h"
#include "engine/supervisor/engine.h"
#include "engine_pair.h"
#include "net/socket.h"
#include "platform/fake/scripted_input_capture.h"
#include "run_report.h"

namespace {

using Clock = std::chrono::steady_clock;
using qx::platform::ScreenPoint;

constexpr int kEvents = 100'000;

// Notes when the last record arrived.
class TimingSink : public qx::platform::InputSink {
 public:
  std::size_t inject(std::span<const qx::platform::SyntheticInput> batch) override {
    last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    count.fetch_add(batch.size(), std::memory_order_release);
    return batch.size();
  }
  qx::platform::ScreenSize screen_size() const override { return {1920, 1080}; }
  std::optional<ScreenPoint> cursor_position() const override { return ScreenPoint{960, 540}; }

  std::atomic<std::size_t> count{0};
  std::atomic<Clock::rep> last_ns{0};
};

template <class Pred>
bool spin_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(5)) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

double percentile(std::vector<double>& v, double p) {
  const auto at = static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + at, v.end());
  return v[static_cast<std::size_t>(at)];
}

// One byte over raw loopback TCP, from the write until the reader has it.
class RawOneWay {
 public:
  RawOneWay() {
    auto listener = qx::net::TcpListener::bind(qx::net::SocketAddress::loopback_v4(0)).value();
    writer_ =
        qx::net::Socket::connect(listener.local_address().value(), std::chrono::seconds(5)).value();
    (void)writer_.set_nodelay(true);
    reader_ = std::move(listener.accept().value().socket);
    thread_ = std::jthread([this] {
      std::uint8_t b[64];
      for (;;) {
        auto n = reader_.read(b);
        if (!n || *n == 0) return;
        arrived_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        arrivals.fetch_add(*n, std::memory_order_release);
      }
    });
  }
  ~RawOneWay() { (void)writer_.shutdown(qx::net::ShutdownHow::Both); }

  // Microseconds for one byte, or a negative value when it did not arrive.
  double sample() {
    const std::size_t before = arrivals.load(std::memory_order_acquire);
    const std::uint8_t byte = 1;
    const auto t0 = Clock::now();
    if (!writer_.write_all(std::span(&byte, 1))) return -1;
    if (!spin_until([&] { return arrivals.load(std::memory_order_acquire) > before; })) return -1;
    return std::chrono::duration<double, std::micro>(
               Clock::duration(arrived_ns.load(std::memory_order_relaxed)) - t0.time_since_epoch())
        .count();
  }

 private:
  qx::net::Socket writer_;
  qx::net::Socket reader_;
  std::atomic<std::size_t> arrivals{0};
  std::atomic<Clock::rep> arrived_ns{0};
  std::jthread thread_;
};

void BM_PointerRoadLatency(benchmark::State& state) {
  const auto folder_a = qx::bench::temp_folder();
  const auto folder_b = qx::bench::temp_folder();
  auto sink_b = std::make_shared<TimingSink>();
  auto capture_a =
      std::make_shared<qx::platform::fake::ScriptedInputCapture>(ScreenPoint{960, 540});
  qx::engine::EngineTimings timings;
  timings.listen_port = 0;
  timings.bind_ip = "127.0.0.1";
  {
    qx::engine::EngineContext context_b(folder_b, sink_b, timings);
    qx::engine::EngineContext context_a(folder_a, std::make_shared<TimingSink>(), timings);
    context_a.workers.connect_loop = qx::engine::controller_attempt_loop;
    context_a.controller.capture = capture_a;

    qx::core::Settings b_settings;
    b_settings.self_id = "b";
    b_settings.machines = {qx::bench::bench_machine("b", 0, std::nullopt),
                           qx::bench::bench_machine("a", -192, std::nullopt)};
    auto engine_b = qx::engine::start_engine(context_b, b_settings);
    spin_until([&] { return engine_b.shared->bound_port.load() != 0; });

    qx::core::Settings a_settings;
    a_settings.self_id = "a";
    a_settings.crossing.dwell_ms = 0;
    a_settings.machines = {
        qx::bench::bench_machine("a", 0, std::nullopt),
        qx::bench::bench_machine("b", 192,
                                 fmt::format("127.0.0.1:{}", engine_b.shared->bound_port.load()))};
    auto engine_a = qx::engine::start_engine(context_a, a_settings);

    std::vector<double> road_us;
    std::vector<double> raw_us;
    RawOneWay raw;
    const bool live = spin_until([&] { return capture_a->running(); });
    // Over the right edge: control goes to B and A's pointer is parked at its centre.
    capture_a->move_to({1900, 500});
    capture_a->move_to({1919, 500});
    if (!live || !spin_until([&] { return capture_a->warp_count() == 1; })) {
      state.SkipWithError("no session");
    }
    // The virtual cursor entered at B's left edge: take it to the middle, away from any edge.
    capture_a->move_to({960 + 900, 540});
    spin_until([&] { return capture_a->warp_count() == 2; });
    for (auto _ : state) {
      if (!live) break;
      road_us.clear();
      raw_us.clear();
      for (int i = 0; i < kEvents; ++i) {
        const std::size_t injected = sink_b->count.load(std::memory_order_acquire);
        const std::size_t warps = capture_a->warp_count();
        const auto t0 = Clock::now();
        capture_a->move_to({960 + (i % 2 ? 3 : -3), 540});
        if (!spin_until([&] { return sink_b->count.load(std::memory_order_acquire) > injected; })) {
          state.SkipWithError("event lost");
          break;
        }
        road_us.push_back(std::chrono::duration<double, std::micro>(
                              Clock::duration(sink_b->last_ns.load(std::memory_order_relaxed)) -
                              t0.time_since_epoch())
                              .count());
        // The session parks the pointer again before the next hand movement.
        spin_until([&] { return capture_a->warp_count() > warps; });
        raw_us.push_back(raw.sample());
      }
    }
    if (road_us.size() == static_cast<std::size_t>(kEvents)) {
      state.counters["road_p50_us"] = percentile(road_us, 0.50);
      state.counters["road_p99_us"] = percentile(road_us, 0.99);
      state.counters["raw_p50_us"] = percentile(raw_us, 0.50);
      state.counters["raw_p99_us"] = percentile(raw_us, 0.99);
    }
    qx::engine::engine_stop(engine_a);
    qx::engine::engine_stop(engine_b);
  }
  std::filesystem::remove_all(folder_a);
  std::filesystem::remove_all(folder_b);
}
BENCHMARK(BM_PointerRoadLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qx::bench::RunReport report;
  qx::bench::run_all(argc, argv, report);
  const std::string name = "BM_PointerRoadLatency/iterations:1/real_time";
  if (!report.has(name)) return 0;
  const auto figure = [&](const char* counter) { return report.counter(name, counter); };
  fmt::print(
      "Pointer road, capture on A to injection on B over loopback, {} events: p50 {:.1f} us, "
      "p99 {:.1f} us; raw loopback TCP one-way: p50 {:.1f} us, p99 {:.1f} us. p50 is {:.1f} us "
      "above raw (goal: within 50 us); p99 goal: under 1000 us\n",
      kEvents, figure("road_p50_us"), figure("road_p99_us"), figure("raw_p50_us"),
      figure("raw_p99_us"), figure("road_p50_us") - figure("raw_p50_us"));
  return 0;
}
