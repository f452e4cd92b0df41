// A full-HD screenshot from the clipboard (a 32-bit bottom-up bitmap) turned into the PNG that
// travels to the peer. The reference is what any converter must at least do with the same
// picture: turn the rows over and swap the channels into a new buffer.
#include "platform/png_writer.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>

#include "run_report.h"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr std::size_t kHeader = 40;

const qx::core::Bytes& screenshot_dib() {
  // The static is built on the first call and shared by both benchmarks afterwards.
  static const qx::core::Bytes dib = [] {
    // 40 + 1920 × 1080 × 4 = 8,294,440 bytes.
    qx::core::Bytes d(kHeader + std::size_t{kWidth} * kHeight * 4);
    // Five header words in the standard bitmap layout: the header size, the width, a positive
    // height (rows stored bottom-up), planes 1 and 32 bits packed into one word, and no
    // compression. The rest of the header stays zero.
    const std::uint32_t header[] = {40, kWidth, kHeight, 1 | 32 << 16, 0};
    std::memcpy(d.data(), header, sizeof header);
    // For example, byte 40 gets 155 and byte 41 gets 158, so the encoder never sees a flat
    // picture.
    for (std::size_t i = kHeader; i < d.size(); ++i)
      d[i] = static_cast<std::uint8_t>(i * 31 >> 3);
    return d;
  }();
  return dib;
}

void BM_PngFromDib(benchmark::State& state) {
  std::size_t size = 0;
  for (auto _ : state) {
    auto png = qx::platform::png_from_dib(screenshot_dib());
    // Holds the PNG length from the last iteration, or 0 when conversion failed.
    size = png ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  state.counters["png_bytes"] = static_cast<double>(size);
  // Only the 8,294,400 pixel bytes count, not the header.
  state.SetBytesProcessed(state.iterations() * (screenshot_dib().size() - kHeader));
}
BENCHMARK(BM_PngFromDib)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_FlipAndSwapReference(benchmark::State& state) {
  const qx::core::Bytes& dib = screenshot_dib();
  for (auto _ : state) {
    qx::core::Bytes out(dib.size() - kHeader);
    const std::size_t row = std::size_t{kWidth} * 4;
    for (std::size_t y = 0; y < kHeight; ++y) {
      // Output row 0 comes from the last stored row, since the source is bottom-up.
      const std::uint8_t* src = dib.data() + kHeader + (kHeight - 1 - y) * row;
      std::uint8_t* dst = out.data() + y * row;
      for (std::size_t x = 0; x < row; x += 4) {
        // The first and third bytes of each pixel trade places, and the second and fourth keep
        // theirs.
        dst[x] = src[x + 2];
        dst[x + 1] = src[x + 1];
        dst[x + 2] = src[x];
        dst[x + 3] = src[x + 3];
      }
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * (dib.size() - kHeader));
}
BENCHMARK(BM_FlipAndSwapReference)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  qx::bench::RunReport report;
  qx::bench::run_all(argc, argv, report);
  if (!report.has("BM_PngFromDib") || !report.has("BM_FlipAndSwapReference")) return 0;
  const double png = report.seconds_per_iteration("BM_PngFromDib");
  const double reference = report.seconds_per_iteration("BM_FlipAndSwapReference");
  // A ratio above 1 means the PNG conversion costs that many times the bare flip and swap.
  fmt::print(
      "clipboard bitmap to PNG, {}x{} 32-bit: {:.2f} ms ({:.0f} bytes of PNG); {:.2f}x the time "
      "of flipping the rows and swapping the channels alone ({:.2f} ms)\n",
      kWidth, kHeight, png * 1e3, report.counter("BM_PngFromDib", "png_bytes"), png / reference,
      reference * 1e3);
  return 0;
}
