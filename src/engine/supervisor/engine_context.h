#pragma once

// Everything that a Windows process would hold once for all engines: the configuration
// folder, the ports and time limits, the input layer, the round-trip figures, and the parts of
// the engine that the shell plugs in. The program makes one context; tests make one per engine
// so that several engines can run side by side in one process.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/settings.h"
#include "engine/controlled/inbound_handlers.h"
#include "engine/controller/controller_services.h"
#include "engine/relay/relay_env.h"
#include "engine/screen/screen_viewer.h"
#include "engine/supervisor/engine_timings.h"
#include "engine/supervisor/net_stat.h"
#include "engine/supervisor/thread_set.h"
#include "platform/input_sink.h"

namespace qx::engine {

struct EngineShared;

// The engine's long-lived workers beside the listener. Each runs on a thread of the engine and
// must return soon after the engine's stop flag is set; an empty one is not started.
struct EngineWorkers {
  // The controller's connect loop, started by every engine with its own copy of the settings
  // (the program gives controller_attempt_loop).
  std::function<void(core::Settings settings, std::shared_ptr<EngineShared> shared)> connect_loop;
  // The relay responder, started when the engine has grants. The listener's port is
  // listen_port(*shared) once bound.
  std::function<void(std::shared_ptr<EngineShared> shared)> relay_responder;
};

struct EngineContext {
  EngineContext(std::filesystem::path config_folder, std::shared_ptr<platform::InputSink> sink,
                EngineTimings engine_timings = {});
  EngineContext(const EngineContext&) = delete;
  EngineContext& operator=(const EngineContext&) = delete;
  // Waits for the threads of stopped engines. Every EngineHandle of this context must be gone.
  ~EngineContext() = default;

  const std::filesystem::path config_dir;
  const EngineTimings timings;
  const std::shared_ptr<platform::InputSink> input_sink;
  NetStat netstat;
  // The screen viewer's open flag, latest peer frame and queued input, shared with the shell.
  ScreenViewer screen_viewer;
  EngineWorkers workers;
  InboundHandlers inbound;
  ControllerServices controller;
  RelayServices relay;
  // The last number given to a LAN pairing request as it took the slot. Kept here, not in an
  // engine, so that no number is given twice while the program runs, engine restarts included.
  std::atomic<std::uint64_t> pair_request_numbers{0};

  // Engine threads that engine_stop let go of: joined here, never detached. Declared last so
  // that it is joined before anything those threads use is destroyed.
  ThreadSet retired;
};

}  // namespace qx::engine
