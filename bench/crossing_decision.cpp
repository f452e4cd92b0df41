// Captured pointer events through hook translation and the crossing decisions, per second
// on one core. The goal is a thousand times a 1000 Hz mouse: one million events a second.
// The reference copies the same events into captured-event records and decides nothing.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <vector>

#include "engine/controller/crossing.h"
#include "platform/hook_translation.h"
#include "run_report.h"

namespace {

using qx::platform::ScreenPoint;

constexpr std::size_t kStreamLength = 4096;
constexpr ScreenPoint kCentre{960, 540};

qx::engine::Layout bench_layout() {
  qx::engine::Layout layout;
  (void)qx::engine::add_layout_machine(layout, {.id = "pc", .res_w = 1920, .res_h = 1080});
  (void)qx::engine::add_layout_machine(
      layout,
      {.id = "peer", .res_w = 2560, .res_h = 1440, .os = qx::core::OsKind::Macos, .x = 192});
  (void)qx::engine::add_layout_machine(layout,
                                       {.id = "third", .res_w = 1920, .res_h = 1080, .y = 108});
  return layout;
}

// While control is on the peer the pointer is parked at the centre: each user movement is a
// point near it followed by the pointer event of the warp back. The movements add up to
// nothing over the stream, so the virtual cursor wanders without drifting off.
std::vector<ScreenPoint> remote_stream() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> step(-8, 8);
  std::vector<ScreenPoint> half;
  while (half.size() < kStreamLength / 4) {
    const int dx = step(rng);
    const int dy = step(rng);
    if (dx != 0 || dy != 0) half.push_back({dx, dy});
  }
  std::vector<ScreenPoint> stream;
  for (int sign : {1, -1}) {
    for (auto d : half) {
      stream.push_back({kCentre.x + sign * d.x, kCentre.y + sign * d.y});
      stream.push_back(kCentre);
    }
  }
  return stream;
}

// While control is here the pointer roams the screen and now and then rests on an edge that
// leads nowhere or toward a machine of the layout that is not the session's peer.
std::vector<ScreenPoint> local_stream() {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> x(1, 1918);
  std::uniform_int_distribution<int> y(1, 1078);
  std::vector<ScreenPoint> stream;
  while (stream.size() < kStreamLength) {
    const auto n = stream.size();
    if (n % 16 == 0) {
      stream.push_back({x(rng), 0});
    } else if (n % 16 == 8) {
      stream.push_back({x(rng), 1079});
    } else {
      stream.push_back({x(rng), y(rng)});
    }
  }
  return stream;
}

qx::engine::CrossingState bench_state(bool remote) {
  qx::core::CrossingConfig config;
  config.dwell_ms = 0;  // every point on an edge asks the layout where it leads
  auto state = qx::engine::new_crossing_state(bench_layout(), "pc", "peer", config);
  if (remote) (void)qx::engine::jump_to_peer(state);
  return state;
}

void run_decisions(benchmark::State& bench, const std::vector<ScreenPoint>& stream, bool remote) {
  qx::platform::HookTranslator translator;
  auto state = bench_state(remote);
  std::size_t i = 0;
  std::uint64_t clock = 0;
  for (auto _ : bench) {
    const ScreenPoint p = stream[i];
    i = (i + 1) % stream.size();
    auto hooked = translator.mouse(0, qx::platform::kWmMouseMove, p, 0, remote);
    if (!hooked.event) continue;
    state.now_ms = ++clock / 8;
    const auto& point = *hooked.event->point;
    auto actions = qx::engine::handle_captured(
        state, qx::engine::PointF{double(point.x), double(point.y)}, hooked.event->message);
    qx::engine::remember_warp(state, actions);
    benchmark::DoNotOptimize(actions);
  }
  if (state.remote_active != remote) bench.SkipWithError("control changed sides");
  bench.SetItemsProcessed(bench.iterations());
}

void BM_CrossingDecisionRemote(benchmark::State& bench) {
  run_decisions(bench, remote_stream(), true);
}
BENCHMARK(BM_CrossingDecisionRemote)->Repetitions(3);

void BM_CrossingDecisionLocal(benchmark::State& bench) {
  run_decisions(bench, local_stream(), false);
}
BENCHMARK(BM_CrossingDecisionLocal)->Repetitions(3);

void BM_CopyReference(benchmark::State& bench) {
  const auto stream = remote_stream();
  std::vector<qx::platform::CapturedEvent> out(stream.size());
  std::size_t i = 0;
  for (auto _ : bench) {
    const ScreenPoint p = stream[i];
    out[i] = {qx::net::MouseMove{double(p.x), double(p.y)}, p};
    benchmark::DoNotOptimize(out[i]);
    i = (i + 1) % stream.size();
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_CopyReference)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  qx::bench::RunReport report;
  qx::bench::run_all(argc, argv, report);
  if (!report.has("BM_CopyReference")) return 0;
  const double reference = report.seconds_per_iteration("BM_CopyReference");
  for (const char* name : {"BM_CrossingDecisionRemote", "BM_CrossingDecisionLocal"}) {
    if (!report.has(name)) continue;
    const double decision = report.seconds_per_iteration(name);
    fmt::print(
        "{}: {:.2f} million pointer events/s on one core, {:.1f}x the goal of 1 million/s; "
        "{:.1f}x the time of copying the same events ({:.1f} million/s)\n",
        name, 1e-6 / decision, 1.0 / (decision * 1e6), decision / reference, 1e-6 / reference);
  }
  return 0;
}
