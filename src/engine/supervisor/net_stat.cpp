/*
 * Keeps one round-trip sample under a mutex; record_pong and reset write it, and sample copies it
 * out whole. net_figures then turns such a copy into the status figures.
 */
#include "engine/supervisor/net_stat.h"

#include <algorithm>

namespace qx::engine {
namespace {

std::uint64_t whole_ms(NetStat::Clock::duration d) {
  // A negative span, such as a pong time later than now, counts as 0 ms instead of wrapping in the
  // unsigned cast.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

void NetStat::record_pong(Clock::time_point ping_sent, Clock::time_point now) {
  std::lock_guard lock(mu_);
  sample_.rtt = now - ping_sent;
  sample_.rtt_at = now;
  sample_.last_pong = now;
  sample_.pong_seen = true;
}

void NetStat::reset() {
  std::lock_guard lock(mu_);
  sample_ = Sample{};
}

NetStat::Sample NetStat::sample() const {
  std::lock_guard lock(mu_);
  return sample_;
}

void NetStat::set_sample(const Sample& sample) {
  std::lock_guard lock(mu_);
  sample_ = sample;
}

NetFigures net_figures(const NetStat::Sample& sample, std::chrono::milliseconds max_age,
                       NetStat::Clock::time_point now) {
  NetFigures figures;
  // Example: with max_age 5000 ms, an rtt measured 6 s ago gives no rtt_ms, while pong_age_ms
  // still reads 6000.
  if (sample.rtt && now - sample.rtt_at <= max_age) {
    figures.rtt_ms = std::min<std::uint64_t>(whole_ms(*sample.rtt), 4'294'967'295u);
  }
  if (sample.pong_seen && sample.last_pong) figures.pong_age_ms = whole_ms(now - *sample.last_pong);
  return figures;
}

}  // namespace qx::engine
