// One round of the screen stream on a full-HD desktop where a small window changed: the XOR
// against the previous frame and the run-length codes of delta and key. The reference is what
// any frame differ must at least do with the same picture: find the rows that changed since
// the previous one and keep a copy of it (memcmp of every row and memcpy of 8 MB).
#include "engine/screen/screen_stream.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>

#include "platform/fake/scripted_screen_capture.h"
#include "run_report.h"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

struct Frames {
  qx::platform::RgbaFrame previous = qx::platform::fake::desktop_frame(kWidth, kHeight);
  qx::platform::RgbaFrame current = [this] {
    auto f = previous;
    qx::platform::fake::paint_rect(f, 700, 400, 160, 90, 200, 40, 40);  // a small dialog
    return f;
  }();
};

const Frames& frames() {
  static const Frames f;
  return f;
}

void BM_DiffAndEncode(benchmark::State& state) {
  qx::engine::FrameEncoder encoder;
  encoder.sent(frames().previous);
  std::size_t payload = 0;
  for (auto _ : state) {
    auto encoded = encoder.encode(frames().current);
    payload = encoded ? encoded->payload.size() : 0;
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["payload_bytes"] = static_cast<double>(payload);
  state.SetBytesProcessed(state.iterations() * frames().current.pixels.size());
}
BENCHMARK(BM_DiffAndEncode)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_CompareCopyReference(benchmark::State& state) {
  const auto& f = frames();
  std::vector<std::uint8_t> kept(f.current.pixels.size());
  for (auto _ : state) {
    std::size_t changed_rows = 0;
    for (std::size_t row = 0; row < kHeight; ++row) {
      const std::size_t at = row * kWidth * 4;
      changed_rows +=
          std::memcmp(f.previous.pixels.data() + at, f.current.pixels.data() + at, kWidth * 4) != 0;
    }
    benchmark::DoNotOptimize(changed_rows);
    std::memcpy(kept.data(), f.current.pixels.data(), kept.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * f.current.pixels.size());
}
BENCHMARK(BM_CompareCopyReference)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  qx::bench::RunReport report;
  qx::bench::run_all(argc, argv, report);
  if (!report.has("BM_DiffAndEncode") || !report.has("BM_CompareCopyReference")) return 0;
  const double encode = report.seconds_per_iteration("BM_DiffAndEncode");
  const double reference = report.seconds_per_iteration("BM_CompareCopyReference");
  fmt::print(
      "screen frame diff+encode, {}x{} with a small change: {:.2f} ms ({:.0f} bytes of payload); "
      "{:.2f}x the time of a plain memcmp+memcpy of the frame ({:.2f} ms)\n",
      kWidth, kHeight, encode * 1e3, report.counter("BM_DiffAndEncode", "payload_bytes"),
      encode / reference, reference * 1e3);
  return 0;
}
