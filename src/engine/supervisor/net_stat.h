#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qx::engine {

// Round-trip figures of the running controller session, shown in the status while it is
// connected. Lives in the engine context, so it outlives any one engine.
class NetStat {
 public:
  using Clock = std::chrono::steady_clock;

  struct Sample {
    std::optional<Clock::duration> rtt;  // the last measured Ping-to-Pong time
    Clock::time_point rtt_at{};          // when rtt was measured
    std::optional<Clock::time_point> last_pong;
    bool pong_seen = false;  // set together with last_pong
  };

  // A Pong answered the Ping sent at ping_sent: records the round trip and the Pong's arrival.
  void record_pong(Clock::time_point ping_sent, Clock::time_point now = Clock::now());
  // Forgets everything; run at the end of each controller session.
  void reset();
  Sample sample() const;
  // Replaces the record whole; for tests that need samples of a given age.
  void set_sample(const Sample& sample);

 private:
  mutable std::mutex mu_;
  Sample sample_;
};

// The two status figures: present only while a sample makes sense to show.
struct NetFigures {
  std::optional<std::uint64_t> rtt_ms;
  std::optional<std::uint64_t> pong_age_ms;
  friend bool operator==(const NetFigures&, const NetFigures&) = default;
};

// rtt_ms while the sample is at most max_age old (limited to 32 bits), pong_age_ms whenever a
// Pong was seen; whole milliseconds, rounded down.
NetFigures net_figures(const NetStat::Sample& sample, std::chrono::milliseconds max_age,
                       NetStat::Clock::time_point now = NetStat::Clock::now());

}  // namespace qx::engine
