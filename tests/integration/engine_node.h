#pragma once

// One whole engine as a machine of an integration test: its own context, configuration
// folder, loopback address and port, a scripted keyboard and mouse and a recording sink.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/settings.h"
#include "engine/supervisor/engine.h"
#include "engine/supervisor/engine_context.h"
#include "net/discovery.h"
#include "platform/fake/recording_input_sink.h"
#include "platform/fake/scripted_input_capture.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qx::integration {

// Short limits for tests: nothing waits through a real time-out.
engine::EngineTimings fast_timings();

using qx::test::eventually;

// A free TCP port on the address, found by binding port 0.
std::uint16_t free_port(const std::string& ip);

// The context of one test machine's engine: listening on ip:port, discovery kept on that
// address, its own capture and sink, and the controller's connect loop.
std::unique_ptr<engine::EngineContext> node_context(
    const std::filesystem::path& folder, const std::string& ip, std::uint16_t port,
    std::shared_ptr<platform::InputSink> sink, std::shared_ptr<platform::InputCapture> capture,
    const std::string& name, platform::ScreenSize screen, engine::EngineTimings timings);

class EngineNode {
 public:
  // Port 0 takes a free port on the address.
  EngineNode(std::string id, std::string name, std::string ip, std::uint16_t port = 0,
             engine::EngineTimings timings = fast_timings());
  ~EngineNode();

  std::string address() const { return ip + ":" + std::to_string(port); }
  // The machine record that others keep of this one, at canvas x, paired with token. Without
  // an address the keeper accepts this machine as its controller but never drives it.
  core::Machine record(double x, std::string token, bool with_address = true) const;
  // The own record, at the canvas origin, as the controller of its layout.
  core::Machine self_record() const;
  // Settings with the own record first and the peers after it.
  core::Settings settings_with(std::vector<core::Machine> peers) const;

  // Writes settings.json and starts the engine; waits until it listens.
  void start(const core::Settings& settings);
  void stop();
  engine::EngineStatus status() const;
  bool eventually_phase(std::string_view phase) const;
  std::string log_text() const;
  bool eventually_logged(std::string_view text) const;

  // Moves the pointer and waits until the session parked it again (control on the peer), so
  // that the next step never races the session's own warp.
  void move_and_settle(platform::ScreenPoint to);
  // Pushes the pointer against a screen edge, one pixel up and down along it, until done()
  // holds: resting on an edge for the dwell time is what moves control. Each push is given
  // time to be taken before the next, so no push lands after control moved.
  void push_against(platform::ScreenPoint edge, const std::function<bool()>& done);

  std::string id;
  std::string name;
  std::string ip;
  std::uint16_t port = 0;
  std::string install_id;
  test::TempDir dir{"qx-node"};
  std::shared_ptr<platform::fake::ScriptedInputCapture> capture;
  std::shared_ptr<platform::fake::RecordingInputSink> sink;
  std::unique_ptr<engine::EngineContext> context;
  engine::EngineHandle handle;
};

// Readable forms of what a sink received: "move 30,511", "left down", "wheel 120",
// "key 67 down", in order.
std::vector<std::string> describe(const std::vector<platform::SyntheticInput>& records,
                                  platform::ScreenSize screen = {1920, 1080});

// The keys and buttons that the records leave pressed.
std::vector<std::string> still_held(const std::vector<platform::SyntheticInput>& records);

}  // namespace qx::integration
