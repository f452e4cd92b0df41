// Pointer moves while a file crosses a slow link: two whole engines, A driving B, joined by a
// rate-limited loopback link of the benchmark's own (rate_limited_link.h, both directions at the
// same rate). A's scripted pointer moves every 10 ms over B's screen and B's sink notes when
// each move is injected; first with nothing else on the link, then while a file copied on A
// crosses to B's received folder. Printed per rate: the pointer's p50, p90 and largest latency
// before and during the transfer, whether a session was lost, and the file's throughput against
// the link's rate. The reference, measured in the same run, is a raw TCP stream through a link
// of the same kind, written by a sender that keeps nothing unsent: its throughput, and how long
// its bytes take while the link is full, the link's own latency under load.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipboard_pair.h"
#include "core/engine_log.h"
#include "core/private_file.h"
#include "engine_pair.h"
#include "rate_limited_link.h"
#include "run_report.h"

namespace {

using qx::bench::Clock;
using qx::platform::ScreenPoint;
using Millis = std::chrono::duration<double, std::milli>;

constexpr auto kMoveEvery = std::chrono::milliseconds(10);
constexpr int kMovesBefore = 300;
// How long the raw reference stream runs, and the start of it that is not counted.
constexpr auto kRawRun = std::chrono::seconds(4);
constexpr auto kRawWarmUp = std::chrono::seconds(1);

// The file for each link rate: about 20 s at the full rate.
std::size_t file_bytes(double mbit) {
  return mbit >= 10 ? 24'000'000 : 4'000'000;
}

// Notes when each pointer move of the first session is injected, once armed: a session that
// follows a lost one injects its own probe, which is none of the benchmark's moves.
class MoveTimes : public qx::platform::InputSink {
 public:
  std::size_t inject(std::span<const qx::platform::SyntheticInput> batch) override {
    const auto now = Clock::now();
    const bool move = std::any_of(batch.begin(), batch.end(), [](const auto& record) {
      const auto* mouse = std::get_if<qx::platform::MouseInput>(&record);
      return mouse && (mouse->flags & qx::platform::kMouseMove) != 0;
    });
    const auto* gen = session_gen.load();
    if (move && armed.load() && gen != nullptr && gen->load() == 1) {
      std::lock_guard lock(mu_);
      arrivals_.push_back(now);
    }
    return batch.size();
  }
  qx::platform::ScreenSize screen_size() const override { return {1920, 1080}; }
  std::optional<ScreenPoint> cursor_position() const override { return ScreenPoint{960, 540}; }

  std::vector<Clock::time_point> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return arrivals_.size();
  }

  std::atomic<bool> armed{false};
  std::atomic<const std::atomic<std::uint64_t>*> session_gen{nullptr};

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> arrivals_;
};

struct Spread {
  double p50 = 0, p90 = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const auto at = [&](double p) { return v[static_cast<std::size_t>(p * (v.size() - 1))]; };
  return {at(0.5), at(0.9), v.back()};
}

// What a plain TCP stream gets through a link like the engines' one, written by a sender that
// keeps nothing unsent: its bytes per second, and how long each of its blocks took from the
// write to the reader, the link's own latency while it is full.
struct RawLink {
  double bytes_per_second = 0;
  Spread delay_ms;
};

RawLink raw_link(double bits_per_second) {
  constexpr std::size_t kBlock = 1024;
  auto listener = qx::net::TcpListener::bind(qx::net::SocketAddress::loopback_v4(0)).value();
  qx::bench::RateLimitedLink link(listener.local_address().value(), bits_per_second);
  auto writer = qx::net::Socket::connect(qx::net::SocketAddress::loopback_v4(link.port()),
                                         std::chrono::seconds(5))
                    .value();
  auto ready = qx::net::wait_readable(listener.native(), std::stop_token());
  if (!ready || !*ready) return {};
  auto reader = std::move(listener.accept().value().socket);
  (void)writer.set_nodelay(true);
  // Writable only once all that was written has gone to the link.
  const int fd = static_cast<int>(writer.native());
  const int nothing_unsent = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &nothing_unsent, sizeof nothing_unsent);
  std::atomic<bool> done{false};
  std::jthread writing([&] {
    std::vector<std::uint8_t> block(kBlock, 0x5a);
    while (!done.load()) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const auto stamp = Clock::now().time_since_epoch().count();
      std::memcpy(block.data(), &stamp, sizeof stamp);
      if (!writer.write_all(block)) return;
    }
  });
  std::vector<std::uint8_t> stream;
  std::vector<std::uint8_t> buffer(65536);
  std::vector<double> delays;
  const auto t0 = Clock::now();
  std::size_t counted = 0;
  Clock::time_point counting_from{};
  RawLink out;
  for (;;) {
    auto n = reader.read(buffer);
    if (!n || *n == 0) break;
    const auto now = Clock::now();
    stream.insert(stream.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    std::size_t used = 0;
    for (; stream.size() - used >= kBlock; used += kBlock) {
      Clock::rep stamp = 0;
      std::memcpy(&stamp, stream.data() + used, sizeof stamp);
      if (now - t0 >= kRawWarmUp)
        delays.push_back(Millis(now.time_since_epoch() - Clock::duration(stamp)).count());
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(used));
    if (now - t0 < kRawWarmUp) continue;
    if (counting_from == Clock::time_point{}) counting_from = now;
    counted += *n;
    if (now - t0 >= kRawRun) {
      out.bytes_per_second =
          static_cast<double>(counted) / std::chrono::duration<double>(now - counting_from).count();
      break;
    }
  }
  done.store(true);
  (void)writer.shutdown(qx::net::ShutdownHow::Both);
  out.delay_ms = spread(std::move(delays));
  return out;
}

int count_of(const std::string& text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

void BM_PointerDuringTransfer(benchmark::State& state) {
  const double mbit = static_cast<double>(state.range(0));
  const double rate = mbit * 1e6;
  const std::size_t bytes = file_bytes(mbit);
  auto sink_b = std::make_shared<MoveTimes>();
  qx::bench::EnginePair pair(qx::bench::loopback_timings(), sink_b);
  const qx::bench::PairClipboards clipboards = qx::bench::install_pair_clipboards(pair);
  const auto& clipboard_a = clipboards.a;
  const auto& received = clipboards.received;
  const auto source = pair.folder_a / "big.bin";
  qx::bench::write_random_file(source, bytes);

  std::unique_ptr<qx::bench::RateLimitedLink> link;
  qx::bench::PairStart how;
  how.dwell_ms = 0;
  how.route = [&](std::uint16_t port_b) {
    link = std::make_unique<qx::bench::RateLimitedLink>(qx::net::SocketAddress::loopback_v4(port_b),
                                                        rate);
    return link->address();
  };
  const auto& capture = *pair.capture_a;
  if (!pair.start(how) ||
      !qx::bench::wait_until([&] { return clipboard_a->sequence_reads() > 0; })) {
    state.SkipWithError("no session");
    return;
  }
  sink_b->session_gen.store(&pair.engine_b.shared->session_gen);
  // Over the right edge, then to the middle of B's screen, away from its edges.
  pair.capture_a->move_to({1900, 500});
  pair.capture_a->move_to({1919, 500});
  if (!qx::bench::wait_until([&] { return capture.warp_count() == 1; })) {
    state.SkipWithError("control never crossed");
    return;
  }
  pair.capture_a->move_to({960 + 900, 540});
  qx::bench::wait_until([&] { return capture.warp_count() == 2; });
  qx::bench::wait_until([&] { return false; }, std::chrono::seconds(1));

  std::vector<Clock::time_point> sent;  // the mover's until it is joined
  std::atomic<std::size_t> moves{0};
  std::atomic<bool> moving{true};
  Clock::time_point transfer_start{};
  Clock::time_point transfer_end{};
  bool arrived = false;
  for (auto _ : state) {
    sink_b->armed.store(true);
    // A move every 10 ms, each once the session has taken the one before (its warp back to
    // the centre is done): a move that overtook that warp's own pointer event would be read
    // against the wrong point.
    std::jthread mover([&] {
      auto due = Clock::now();
      for (int i = 0; moving.load(); ++i) {
        std::this_thread::sleep_until(due);
        const std::size_t warps = capture.warp_count();
        sent.push_back(Clock::now());
        pair.capture_a->move_to({960 + (i % 2 ? 3 : -3), 540});
        moves.fetch_add(1);
        qx::bench::wait_until([&] { return capture.warp_count() > warps || !moving.load(); },
                              std::chrono::minutes(5));
        due = std::max(due + kMoveEvery, Clock::now());
      }
    });
    qx::bench::wait_until([&] { return moves.load() >= kMovesBefore; }, std::chrono::seconds(30));
    const int opens = clipboard_a->opens();
    clipboard_a->put_files({source.string()});
    if (!qx::bench::wait_until([&] { return clipboard_a->opens() > opens; })) {
      state.SkipWithError("the session never took the file list");
      moving.store(false);
      break;
    }
    transfer_start = Clock::now();
    const auto landed = received / "big.bin";
    // Twice the time the link needs, and then some: a session lost on the way never delivers.
    const auto limit =
        std::chrono::seconds(20 + static_cast<int>(2 * static_cast<double>(bytes) * 8 / rate));
    arrived = qx::bench::wait_until([&] { return std::filesystem::exists(landed); }, limit);
    transfer_end = Clock::now();
    moving.store(false);
    mover.join();
    // Moves sent into a session that was lost never arrive; the others come in order.
    qx::bench::wait_until([&] { return sink_b->count() >= sent.size(); }, std::chrono::seconds(5));
  }

  const auto arrivals = sink_b->arrivals();
  std::vector<double> before;
  std::vector<double> during;
  std::size_t lost = 0;
  for (std::size_t k = 0; k < sent.size(); ++k) {
    if (k >= arrivals.size()) {
      ++lost;
      continue;
    }
    const double ms = Millis(arrivals[k] - sent[k]).count();
    if (sent[k] < transfer_start) {
      before.push_back(ms);
    } else if (sent[k] < transfer_end) {
      during.push_back(ms);
    }
  }
  const std::string log_a =
      qx::core::read_text_file(qx::core::engine_log_path(pair.folder_a)).value_or("");
  // Every session that ended before the benchmark did was lost.
  const int sessions_lost = count_of(log_a, "controller: pump exited");
  const Spread b = spread(before);
  const Spread d = spread(during);
  const double seconds = std::chrono::duration<double>(transfer_end - transfer_start).count();
  const double file_rate = arrived ? static_cast<double>(bytes) / seconds : 0;
  const RawLink raw = raw_link(rate);
  const double raw_rate = raw.bytes_per_second;
  state.counters["before_p50_ms"] = b.p50;
  state.counters["before_p90_ms"] = b.p90;
  state.counters["before_max_ms"] = b.max;
  state.counters["during_p50_ms"] = d.p50;
  state.counters["during_p90_ms"] = d.p90;
  state.counters["during_max_ms"] = d.max;
  state.counters["moves_during"] = static_cast<double>(during.size());
  state.counters["moves_missing"] = static_cast<double>(lost);
  state.counters["sessions_lost"] = sessions_lost;
  state.counters["file_s"] = seconds;
  state.counters["file_vs_link"] = file_rate * 8 / rate;
  state.counters["raw_vs_link"] = raw_rate * 8 / rate;
  state.counters["link_p50_ms"] = raw.delay_ms.p50;
  state.counters["link_p90_ms"] = raw.delay_ms.p90;
  state.counters["file_vs_raw"] = raw_rate > 0 ? file_rate / raw_rate : 0;
}
BENCHMARK(BM_PointerDuringTransfer)
    ->Arg(10)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  qx::bench::RunReport report;
  qx::bench::run_all(argc, argv, report);
  for (const int mbit : {10, 2}) {
    const std::string name =
        fmt::format("BM_PointerDuringTransfer/{}/iterations:1/real_time", mbit);
    if (!report.has(name)) continue;
    const auto f = [&](const char* counter) { return report.counter(name, counter); };
    const double p90_goal = mbit >= 10 ? 100 : 250;
    fmt::print(
        "{} Mbit/s link, {:.0f} MB file in {:.1f} s: pointer before p50 {:.1f} ms, p90 {:.1f} ms, "
        "max {:.1f} ms; during p50 {:.1f} ms, p90 {:.1f} ms, max {:.1f} ms ({:.0f} moves, {:.0f} "
        "missing); the link's own latency while full p50 {:.1f} ms, p90 {:.1f} ms; sessions lost "
        "{:.0f}; file throughput {:.2f}x the link's rate, {:.2f}x a raw "
        "TCP stream through the same link (which gets {:.2f}x the rate). Goals: p90 during at "
        "most {:.0f} ms, no session lost, at least 0.9x the link's rate\n",
        mbit, static_cast<double>(file_bytes(mbit)) / 1e6, f("file_s"), f("before_p50_ms"),
        f("before_p90_ms"), f("before_max_ms"), f("during_p50_ms"), f("during_p90_ms"),
        f("during_max_ms"), f("moves_during"), f("moves_missing"), f("link_p50_ms"),
        f("link_p90_ms"), f("sessions_lost"), f("file_vs_link"), f("file_vs_raw"), f("raw_vs_link"),
        p90_goal);
  }
  return 0;
}
