#pragma once

// A controlled engine on a loopback port of its own, and a raw-socket controller that speaks
// to it frame by frame, for the listener and session tests.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "engine/supervisor/engine.h"
#include "engine/supervisor/engine_context.h"
#include "net/conn.h"
#include "net/message.h"
#include "platform/fake/recording_input_sink.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qx::engine::testing {

// Short limits for tests: nothing waits through a real time-out.
EngineTimings fast_timings();

using qx::test::eventually;

// Settings of machine "pc" with two paired controllers: "ctl-a" (token "token-a", name
// "Alpha") and "ctl-b" (token "token-b", name "Beta").
core::Settings paired_settings();

// One context with a recording sink, a private configuration folder and a loopback listener.
class EngineHarness {
 public:
  explicit EngineHarness(EngineTimings timings = fast_timings());
  ~EngineHarness();

  // Starts the engine and waits until it listens.
  void start(core::Settings settings = paired_settings());
  void stop();

  std::uint16_t port() const { return listen_port(*handle.shared); }
  EngineShared& shared() { return *handle.shared; }
  EngineStatus status() { return read_status(shared()); }
  std::string log_text() const;
  bool log_has(std::string_view text) const;
  bool eventually_logged(std::string_view text) const;
  bool eventually_phase(std::string_view phase);

  test::TempDir dir{"qx-engine"};
  std::shared_ptr<platform::fake::RecordingInputSink> sink;
  std::unique_ptr<EngineContext> context;
  EngineHandle handle;
};

// A connection to the engine's loopback port from another loopback address (127.0.0.0/8), as
// from another machine of the network.
net::Conn connect_from(std::string_view from_ip, std::uint16_t port);

// A controlling machine reduced to a socket: sends frames as given and reads what comes back.
class RawController {
 public:
  explicit RawController(std::uint16_t port);
  RawController(std::uint16_t port, std::string_view from_ip);

  void send(const net::Message& message);
  void send_bytes(const std::vector<std::uint8_t>& bytes);
  // The next message within the limit; none when the peer closed or nothing came.
  std::optional<net::Message> receive(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Sends Auth for the token and gives the answer.
  std::optional<net::Message> authenticate(std::string_view token);
  // Whether the engine closed the connection (reads until the end, up to the limit).
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(5));

  net::Conn conn;
};

}  // namespace qx::engine::testing
