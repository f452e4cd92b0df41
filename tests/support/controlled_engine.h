#pragma once

// A controlled engine on loopback whose injected input goes to a real sink (an X display, a
// Windows desktop), for tests that drive it with controllers and then look at what the system
// says is held down. Counts the sessions it accepted and those its log says have ended.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine_log.h"
#include "engine/supervisor/engine.h"
#include "engine/supervisor/engine_context.h"
#include "net/auth.h"
#include "net/conn.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qx::test {

// Keys a controller may press: letters, the modifiers of both sides and generic ones, an
// extended key.
inline constexpr std::uint32_t kHeldInputKeys[] = {0x41, 0x42, 0x10, 0xA0, 0xA1, 0x11, 0xA2,
                                                   0xA3, 0x12, 0xA4, 0xA5, 0x5B, 0x5C, 0x25};

class ControlledEngine {
 public:
  static constexpr std::string_view kToken = "token-ctl";

  explicit ControlledEngine(std::shared_ptr<platform::InputSink> sink)
      : context_(std::make_unique<engine::EngineContext>(dir_.path(), std::move(sink), timings())) {
  }
  ControlledEngine(const ControlledEngine&) = delete;
  ControlledEngine& operator=(const ControlledEngine&) = delete;
  ~ControlledEngine() { stop(); }

  // True once the engine listens.
  bool start() {
    handle_ = engine::start_engine(*context_, settings());
    return eventually([&] { return handle_.shared->bound_port.load() != 0; });
  }
  void stop() {
    if (handle_.shared) engine::engine_stop(handle_);
    handle_ = {};
  }

  // An authenticated controller, counted as a session that must end.
  std::optional<net::Conn> connect() {
    using namespace std::chrono_literals;
    const auto address = net::SocketAddress::loopback_v4(engine::listen_port(*handle_.shared));
    auto socket = net::Socket::connect(address, 2s);
    if (!socket) return std::nullopt;
    net::Conn conn = net::conn_new(std::move(*socket));
    if (!net::auth_client(conn, kToken)) return std::nullopt;
    ++accepted_;
    return conn;
  }

  std::size_t accepted() const { return accepted_; }

  // Lines of the log that say a session ended, counted from where the last call stopped (the
  // log grows by whole lines, so only what came since is read).
  std::size_t sessions_ended() {
    std::ifstream log(core::engine_log_path(dir_.path()), std::ios::binary);
    log.seekg(static_cast<std::streamoff>(log_offset_));
    std::string line;
    while (std::getline(log, line)) {
      if (log.eof()) break;  // a line still being written is read again next time
      log_offset_ += line.size() + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.ends_with("] session ended")) ++ended_;
    }
    return ended_;
  }

 private:
  static engine::EngineTimings timings() {
    using namespace std::chrono_literals;
    engine::EngineTimings t;
    t.listen_port = 0;
    t.bind_ip = "127.0.0.1";
    t.bind_retry_window = 2s;
    t.bind_retry_interval = 10ms;
    t.accept_failure_pause = 5ms;
    t.first_frame_timeout = 2s;
    t.session_read_timeout = 50ms;
    t.idle_read_timeouts = 100;
    t.net.auth_verdict = 2s;
    return t;
  }

  static core::Settings settings() {
    core::Settings s;
    s.self_id = "pc";
    s.machines.push_back(core::Machine{.id = "pc", .name = "Home", .token = "token-self"});
    s.machines.push_back(
        core::Machine{.id = "ctl", .name = "Driver", .token = std::string(kToken)});
    // The clipboard watcher would only add threads that play no part here.
    s.clipboard.sync_text = false;
    s.clipboard.sync_files = false;
    s.clipboard.sync_image = false;
    return s;
  }

  TempDir dir_{"qx-held"};
  std::unique_ptr<engine::EngineContext> context_;
  engine::EngineHandle handle_;
  std::size_t accepted_ = 0;
  std::size_t ended_ = 0;
  std::size_t log_offset_ = 0;
};

}  // namespace qx::test
