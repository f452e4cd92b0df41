// Encoding and decoding of MouseMove frames, the bulk of what a controlling machine sends.
// The reference is a hand-written fixed-layout copy of the same 21 bytes in and out, the
// least any codec of this frame can do.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "net/frame.h"
#include "run_report.h"

namespace {

// Each iteration encodes one frame into the reused out buffer, appends it to the receive buffer
// and decodes it, so the time covers both directions.
void BM_MouseMoveCodec(benchmark::State& state) {
  qx::net::Bytes out;
  qx::net::RecvBuffer buf;
  double x = 0;
  for (auto _ : state) {
    qx::net::encode_frame_into(qx::net::MouseMove{x, -x}, out);
    buf.append(out);
    auto decoded = qx::net::decode_frame(buf);
    benchmark::DoNotOptimize(decoded);
    // Changing x every iteration changes the frame's contents, so the work cannot be folded into
    // constants.
    x += 1.0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MouseMoveCodec);

// Lays out the same 21 bytes by hand: a 4-byte length of 17 (1 tag byte plus two 8-byte doubles),
// tag 1 at offset 4, x at offset 5 and -x at offset 13, all in native byte order.
void BM_RawCopyReference(benchmark::State& state) {
  std::uint8_t wire[64];
  std::uint8_t rx[64];
  double x = 0;
  for (auto _ : state) {
    const std::uint32_t len = 17;
    const std::uint64_t dx = std::bit_cast<std::uint64_t>(x);
    const std::uint64_t dy = std::bit_cast<std::uint64_t>(-x);
    std::memcpy(wire, &len, 4);
    wire[4] = 1;
    std::memcpy(wire + 5, &dx, 8);
    std::memcpy(wire + 13, &dy, 8);
    // DoNotOptimize on wire and ClobberMemory afterwards force the stores to happen and the copy
    // to be read back, rather than the compiler passing values straight through registers.
    benchmark::DoNotOptimize(wire);
    std::memcpy(rx, wire, 21);
    benchmark::ClobberMemory();
    std::uint64_t rdx;
    std::uint64_t rdy;
    std::memcpy(&rdx, rx + 5, 8);
    std::memcpy(&rdy, rx + 13, 8);
    // Adding the two doubles makes both loads feed one used value.
    auto decoded = std::bit_cast<double>(rdx) + std::bit_cast<double>(rdy);
    benchmark::DoNotOptimize(decoded);
    x += 1.0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawCopyReference);

}  // namespace

int main(int argc, char** argv) {
  qx::bench::RunReport report;
  qx::bench::run_all(argc, argv, report);
  // Prints nothing unless both benchmarks ran, for example when a filter left one out.
  if (!report.has("BM_MouseMoveCodec") || !report.has("BM_RawCopyReference")) return 0;
  const double codec = report.seconds_per_iteration("BM_MouseMoveCodec");
  const double raw = report.seconds_per_iteration("BM_RawCopyReference");
  // 1e-6 / seconds per frame gives millions of frames per second: 50 ns per frame gives 20
  // million.
  fmt::print(
      "MouseMove encode+decode: {:.1f} million frames/s on one core (goal: above 10); "
      "{:.2f}x the time of a raw 21-byte copy ({:.1f} million/s)\n",
      1e-6 / codec, codec / raw, 1e-6 / raw);
  return 0;
}
