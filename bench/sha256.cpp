// SHA-256 throughput on 1 MiB buffers, each path of ours beside OpenSSL's in the same run.

#include "core/sha256.h"

#include <fmt/core.h>
#include <openssl/evp.h>

#include <random>

#include "core/bytes.h"
#include "core/sha256_backend.h"
#include "run_report.h"

namespace {

using qx::core::Bytes;
using qx::core::Sha256Digest;
namespace detail = qx::core::sha256_detail;

// Exactly 1 MiB, so 1.0 / seconds per iteration in main is MiB/s directly.
constexpr std::size_t kBufferBytes = 1 << 20;

const Bytes& buffer() {
  // Built once on first use with seed 42 and shared by all three benchmarks.
  static const Bytes bytes = [] {
    std::mt19937_64 rng(42);
    Bytes b(kBufferBytes);
    for (auto& x : b)
      x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return bytes;
}

// Each iteration starts from a fresh state and runs update and finalize through the given
// compression function, so the two paths differ only in that function.
void hash_with(benchmark::State& state, detail::CompressFn compress) {
  const Bytes& data = buffer();
  for (auto _ : state) {
    qx::core::Sha256State s;
    detail::update_with(s, data, compress);
    Sha256Digest digest = detail::finalize_with(s, compress);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_Sha256Hardware(benchmark::State& state) {
  // Skipping with an error makes RunReport drop the run, so main prints "not available".
  if (!detail::hardware_compress()) {
    state.SkipWithError("no SHA extensions on this processor");
    return;
  }
  hash_with(state, detail::hardware_compress());
}
BENCHMARK(BM_Sha256Hardware)->Repetitions(5);

void BM_Sha256Portable(benchmark::State& state) {
  hash_with(state, &detail::compress_portable);
}
BENCHMARK(BM_Sha256Portable)->Repetitions(5);

void BM_Sha256OpenSsl(benchmark::State& state) {
  const Bytes& data = buffer();
  for (auto _ : state) {
    Sha256Digest digest;
    unsigned length = 0;
    // A one-shot digest; the returned length is not checked.
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256OpenSsl)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  qx::bench::RunReport report;
  qx::bench::run_all(argc, argv, report);
  // Without the reference nothing is printed, since every figure is a ratio to it.
  if (!report.has("BM_Sha256OpenSsl")) return 0;
  const double reference = report.seconds_per_iteration("BM_Sha256OpenSsl");
  // For example, 0.5 ms per iteration gives 2000 MiB/s.
  const auto mib_per_s = [](double seconds) { return 1.0 / seconds; };
  fmt::print("OpenSSL SHA-256: {:.0f} MiB/s\n", mib_per_s(reference));
  if (report.has("BM_Sha256Hardware")) {
    const double hw = report.seconds_per_iteration("BM_Sha256Hardware");
    // A ratio above 1 means the hardware path beat OpenSSL.
    fmt::print("SHA-256 with SHA extensions: {:.0f} MiB/s, {:.2f}x OpenSSL (goal: at least 0.9x)\n",
               mib_per_s(hw), reference / hw);
  } else {
    fmt::print("SHA-256 with SHA extensions: not available on this processor\n");
  }
  if (report.has("BM_Sha256Portable")) {
    const double portable = report.seconds_per_iteration("BM_Sha256Portable");
    fmt::print("SHA-256 portable: {:.0f} MiB/s, {:.2f}x OpenSSL\n", mib_per_s(portable),
               reference / portable);
  }
  return 0;
}
