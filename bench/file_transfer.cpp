// A 256 MiB file copied on A arrives in B's received folder: A's controller session picks it up
// from the clipboard and its bulk-transfer thread reads, digests and sends it in chunks; B's
// controlled session writes, digests and places it once the digests match. Timed from the
// moment A's session opens the clipboard to take the file list until the file stands under its
// name on B. The reference moves the same file over raw loopback TCP in the same run: read
// from disk, written to a file on the other end, no framing and no digests. Runs alternate so
// that both see the same machine load; the fastest of each is compared, and so is each road run
// with the reference run right after it (the median of those ratios), since on a shared machine
// the fastest runs of the two may come from different moments.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "clipboard_pair.h"
#include "core/sha256.h"
#include "engine_pair.h"
#include "net/socket.h"
#include "run_report.h"

namespace {

using qx::bench::Clock;
constexpr std::size_t kFileBytes = 256u << 20;
constexpr int kRuns = 5;

qx::core::Sha256Digest file_digest(const std::filesystem::path& path) {
  qx::core::Sha256State state;
  std::vector<std::uint8_t> block(1u << 20);
  std::ifstream in(path, std::ios::binary);
  while (
      in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size())) ||
      in.gcount() > 0) {
    qx::core::sha256_update(state, std::span(block.data(), static_cast<std::size_t>(in.gcount())));
  }
  return qx::core::sha256_finalize(state);
}

// The same file over one raw loopback connection into a file on the other end; seconds.
double raw_copy(const std::filesystem::path& source, const std::filesystem::path& target) {
  auto listener = qx::net::TcpListener::bind(qx::net::SocketAddress::loopback_v4(0)).value();
  auto writer =
      qx::net::Socket::connect(listener.local_address().value(), std::chrono::seconds(5)).value();
  auto reader = std::move(listener.accept().value().socket);
  const auto t0 = Clock::now();
  std::jthread receiving([&] {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    std::vector<std::uint8_t> block(64u << 10);
    for (;;) {
      auto n = reader.read(block);
      if (!n || *n == 0) break;
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(*n));
    }
  });
  std::ifstream in(source, std::ios::binary);
  std::vector<std::uint8_t> block(64u << 10);
  while (
      in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size())) ||
      in.gcount() > 0) {
    if (!writer.write_all(std::span(block.data(), static_cast<std::size_t>(in.gcount())))) break;
  }
  (void)writer.shutdown(qx::net::ShutdownHow::Both);
  receiving.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_FileTransferRoadVsRawTcp(benchmark::State& state) {
  qx::bench::EnginePair pair;
  const qx::bench::PairClipboards clipboards = qx::bench::install_pair_clipboards(pair);
  const auto& clipboard_a = clipboards.a;
  const auto& received = clipboards.received;
  const auto source = pair.folder_a / "big.bin";
  qx::bench::write_random_file(source, kFileBytes);
  const auto want = file_digest(source);
  // A's session takes the clipboard as it stands first; only later changes are sent.
  if (!pair.start() || !qx::bench::wait_until([&] { return clipboard_a->sequence_reads() > 0; })) {
    state.SkipWithError("no session");
    return;
  }

  std::vector<double> road_s;
  std::vector<double> raw_s;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      // Each arrival is removed before the next, so every one lands under the plain name.
      const auto landed = received / "big.bin";
      const int opens = clipboard_a->opens();
      clipboard_a->put_files({source.string()});
      if (!qx::bench::wait_until([&] { return clipboard_a->opens() > opens; })) {
        state.SkipWithError("the session never took the file list");
        return;
      }
      const auto t0 = Clock::now();
      if (!qx::bench::wait_until([&] { return std::filesystem::exists(landed); },
                                 std::chrono::seconds(120))) {
        state.SkipWithError("the file never arrived");
        return;
      }
      road_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (file_digest(landed) != want) {
        state.SkipWithError("the received file differs");
        return;
      }
      std::filesystem::remove(landed);

      const auto copy = pair.folder_b / "raw.bin";
      raw_s.push_back(raw_copy(source, copy));
      if (std::filesystem::file_size(copy) != kFileBytes) state.SkipWithError("raw copy short");
      std::filesystem::remove(copy);
    }
  }
  const double road = *std::min_element(road_s.begin(), road_s.end());
  const double raw = *std::min_element(raw_s.begin(), raw_s.end());
  std::vector<double> paired;
  for (std::size_t i = 0; i < road_s.size(); ++i)
    paired.push_back(raw_s[i] / road_s[i]);
  std::sort(paired.begin(), paired.end());
  const double mib = static_cast<double>(kFileBytes) / (1u << 20);
  state.counters["road_mib_s"] = mib / road;
  state.counters["raw_mib_s"] = mib / raw;
  state.counters["ratio"] = raw / road;
  state.counters["paired_ratio"] = paired[paired.size() / 2];
}
BENCHMARK(BM_FileTransferRoadVsRawTcp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qx::bench::RunReport report;
  qx::bench::run_all(argc, argv, report);
  const std::string name = "BM_FileTransferRoadVsRawTcp/iterations:1/real_time";
  if (!report.has(name)) return 0;
  fmt::print(
      "256 MiB file, A's clipboard to B's received folder over loopback (SHA-256 on both ends): "
      "{:.0f} MiB/s; raw loopback TCP file to file: {:.0f} MiB/s; {:.2f}x raw, fastest against "
      "fastest, {:.2f}x as the median of {} runs each against the reference run beside it (goal: "
      "at least 0.8x)\n",
      report.counter(name, "road_mib_s"), report.counter(name, "raw_mib_s"),
      report.counter(name, "ratio"), report.counter(name, "paired_ratio"), kRuns);
  return 0;
}
