#pragma once

// Two whole engines in one process for the road benchmarks: B listens on loopback and accepts
// control, A holds B as its one target and connects to it. Each has its own context and
// configuration folder; what a benchmark needs on top (clipboard, screen) it installs into the
// contexts before start().

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/settings.h"
#include "engine/controller/connect_loop.h"
#include "engine/supervisor/engine.h"
#include "engine/supervisor/engine_context.h"
#include "engine/supervisor/engine_shared.h"
#include "platform/fake/recording_input_sink.h"
#include "platform/fake/scripted_input_capture.h"

namespace qx::bench {

using Clock = std::chrono::steady_clock;

inline std::filesystem::path temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qx-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
}

// Waits for pred without sleeping through more than a millisecond at a time.
template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline core::Machine bench_machine(std::string id, double x, std::optional<std::string> addr) {
  return {.id = std::move(id),
          .name = "m",
          .os = "windows",
          .role = x == 0 ? "controller" : "controlled",
          .resolution = {1920, 1080},
          .x = x,
          .addr = std::move(addr),
          .token = "bench-token"};
}

inline engine::EngineTimings loopback_timings() {
  engine::EngineTimings timings;
  timings.listen_port = 0;
  timings.bind_ip = "127.0.0.1";
  return timings;
}

// What a benchmark may change about how the pair starts.
struct PairStart {
  // The address A dials for B, given B's port; B's own loopback address when empty.
  std::function<std::string(std::uint16_t)> route;
  // How long A's pointer must rest at the edge before it crosses.
  std::uint32_t dwell_ms = 100;
};

class EnginePair {
 public:
  explicit EnginePair(engine::EngineTimings timings = loopback_timings(),
                      std::shared_ptr<platform::InputSink> sink_b =
                          std::make_shared<platform::fake::RecordingInputSink>())
      : folder_a(temp_folder()),
        folder_b(temp_folder()),
        capture_a(std::make_shared<platform::fake::ScriptedInputCapture>(
            platform::ScreenPoint{960, 540})),
        a(folder_a, std::make_shared<platform::fake::RecordingInputSink>(), timings),
        b(folder_b, std::move(sink_b), timings) {
    a.workers.connect_loop = engine::controller_attempt_loop;
    a.controller.capture = capture_a;
  }

  ~EnginePair() {
    if (engine_a.shared) engine::engine_stop(engine_a);
    if (engine_b.shared) engine::engine_stop(engine_b);
    engine_a = {};
    engine_b = {};
  }
  EnginePair(const EnginePair&) = delete;
  EnginePair& operator=(const EnginePair&) = delete;

  // Starts both engines; true once A's session to B is up.
  bool start(const PairStart& how = {}) {
    core::Settings b_settings;
    b_settings.self_id = "b";
    b_settings.machines = {bench_machine("b", 0, std::nullopt),
                           bench_machine("a", -192, std::nullopt)};
    engine_b = engine::start_engine(b, b_settings);
    if (!wait_until([&] { return engine_b.shared->bound_port.load() != 0; })) return false;
    core::Settings a_settings;
    a_settings.self_id = "a";
    a_settings.crossing.dwell_ms = how.dwell_ms;
    const std::uint16_t port_b = engine_b.shared->bound_port.load();
    a_settings.machines = {
        bench_machine("a", 0, std::nullopt),
        bench_machine("b", 192,
                      how.route ? how.route(port_b) : fmt::format("127.0.0.1:{}", port_b))};
    engine_a = engine::start_engine(a, a_settings);
    return wait_until([&] { return engine::read_status(*engine_a.shared).phase == "connected"; });
  }

  // The folders go when the benchmark's object does; the engines' threads are joined by the
  // contexts first.
  struct Folders {
    std::filesystem::path a, b;
    ~Folders() {
      std::error_code ignored;
      std::filesystem::remove_all(a, ignored);
      std::filesystem::remove_all(b, ignored);
    }
  };

  std::filesystem::path folder_a;
  std::filesystem::path folder_b;
  Folders cleanup{folder_a, folder_b};
  std::shared_ptr<platform::fake::ScriptedInputCapture> capture_a;
  engine::EngineContext a;
  engine::EngineContext b;
  engine::EngineHandle engine_a;
  engine::EngineHandle engine_b;
};

}  // namespace qx::bench
