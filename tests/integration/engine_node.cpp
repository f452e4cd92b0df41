/*
 * Builds test machines around a whole engine. fast_timings shortens every wait, and free_port and
 * node_context give each engine its own loopback address, port, capture, sink and controller
 * connect loop. EngineNode wraps such a context with a scripted capture and a recording sink on a
 * 1920x1080 screen. A test builds settings with settings_with and record, start stores them and
 * waits until the engine listens, and the status, log and edge-push helpers poll with eventually.
 * describe and still_held turn what a sink recorded into short text lines for assertions.
 */
#include "engine_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>

#include "core/engine_log.h"
#include "core/private_file.h"
#include "core/settings_store.h"
#include "engine/controller/connect_loop.h"
#include "net/socket.h"

namespace qx::integration {

using namespace std::chrono_literals;

engine::EngineTimings fast_timings() {
  engine::EngineTimings t;
  t.bind_retry_window = 2s;
  t.bind_retry_interval = 20ms;
  t.accept_failure_pause = 5ms;
  t.first_frame_timeout = 2s;
  t.session_read_timeout = 50ms;
  t.idle_read_timeouts = 100;
  t.screen_round = 20ms;
  t.net.auth_verdict = 2s;
  auto& c = t.controller;
  c.connect_timeout = 1s;
  c.probe_timeout = 2s;
  c.input_wait = 10ms;
  c.ping_interval = 50ms;
  c.heartbeat_loss = 1s;
  c.reconnect_waits = {20ms, 40ms, 80ms, 120ms, 150ms};
  c.wait_slice = 10ms;
  c.rediscovery_listen = 100ms;
  c.rediscovery_read_timeout = 20ms;
  return t;
}

// Binding port 0 lets the system choose the port. The listener closes on return, so the port is
// only known to have been free. If the bind fails, the test is marked failed and 0 is returned.
std::uint16_t free_port(const std::string& ip) {
  auto listener = net::TcpListener::bind(*net::SocketAddress::parse(ip + ":0"));
  EXPECT_TRUE(listener.has_value());
  return listener ? listener->local_address()->port : 0;
}

std::unique_ptr<engine::EngineContext> node_context(
    const std::filesystem::path& folder, const std::string& ip, std::uint16_t port,
    std::shared_ptr<platform::InputSink> sink, std::shared_ptr<platform::InputCapture> capture,
    const std::string& name, platform::ScreenSize screen, engine::EngineTimings timings) {
  timings.bind_ip = ip;
  timings.listen_port = port;
  // Healing without discovery would listen on the real discovery port: keep it on loopback.
  timings.controller.rediscovery_bind_ip = ip;
  timings.controller.discovery_port = 0;
  auto context = std::make_unique<engine::EngineContext>(folder, std::move(sink), timings);
  // The context does not get a connect loop by itself. Without this line the node could not drive
  // its peers.
  context->workers.connect_loop = engine::controller_attempt_loop;
  context->controller.capture = std::move(capture);
  context->controller.local = {name, "windows", screen.width, screen.height};
  return context;
}

EngineNode::EngineNode(std::string id_, std::string name_, std::string ip_, std::uint16_t port_,
                       engine::EngineTimings timings)
    : id(std::move(id_)), name(std::move(name_)), ip(std::move(ip_)), install_id("install-" + id) {
  // A caller-given port wins. 0 means a newly found free port on ip.
  port = port_ != 0 ? port_ : free_port(ip);
  // The capture and the sink both start with the pointer at the screen centre, 960,540.
  capture = std::make_shared<platform::fake::ScriptedInputCapture>(platform::ScreenPoint{960, 540});
  sink = std::make_shared<platform::fake::RecordingInputSink>(platform::ScreenSize{1920, 1080},
                                                              platform::ScreenPoint{960, 540});
  context = node_context(dir.path(), ip, port, sink, capture, name, {1920, 1080}, timings);
}

EngineNode::~EngineNode() {
  stop();
  context.reset();  // joins the stopped engine's threads before the folder goes
}

// With with_address false, addr stays empty. The keeper then accepts this machine as its
// controller but has nowhere to connect to it.
core::Machine EngineNode::record(double x, std::string token, bool with_address) const {
  return core::Machine{.id = id,
                       .name = name,
                       .os = "windows",
                       .role = "controlled",
                       .resolution = {1920, 1080},
                       .x = x,
                       .addr = with_address ? std::optional(address()) : std::nullopt,
                       .token = std::move(token)};
}

core::Machine EngineNode::self_record() const {
  return core::Machine{
      .id = id, .name = name, .os = "windows", .role = "controller", .resolution = {1920, 1080}};
}

core::Settings EngineNode::settings_with(std::vector<core::Machine> peers) const {
  core::Settings s;
  s.install_id = install_id;
  s.self_id = id;
  s.crossing.dwell_ms = 40;
  // The own record goes first, ahead of every peer.
  s.machines.push_back(self_record());
  for (auto& p : peers)
    s.machines.push_back(std::move(p));
  return s;
}

void EngineNode::start(const core::Settings& settings) {
  ASSERT_TRUE(core::store_settings(dir.path(), settings).has_value());
  handle = engine::start_engine(*context, settings);
  // A nonzero bound_port is the sign that the engine is listening. Tests must not connect before
  // it appears.
  ASSERT_TRUE(eventually([&] { return handle.shared->bound_port.load() != 0; }));
}

void EngineNode::stop() {
  if (handle.shared) engine::engine_stop(handle);
}

engine::EngineStatus EngineNode::status() const {
  return engine::read_status(*handle.shared);
}

bool EngineNode::eventually_phase(std::string_view phase) const {
  return eventually([&] { return status().phase == phase; });
}

std::string EngineNode::log_text() const {
  return core::read_text_file(core::engine_log_path(dir.path())).value_or("");
}

bool EngineNode::eventually_logged(std::string_view text) const {
  return eventually([&] { return log_text().find(text) != std::string::npos; });
}

void EngineNode::move_and_settle(platform::ScreenPoint to) {
  // The count is taken before the move. Only a warp that happens after the move counts as the
  // session parking the pointer again.
  const std::size_t warps = capture->warp_count();
  capture->move_to(to);
  ASSERT_TRUE(eventually([&] { return capture->warp_count() > warps; }));
}

void EngineNode::push_against(platform::ScreenPoint edge, const std::function<bool()>& done) {
  for (int i = 0; i < 20; ++i) {
    // Alternating y and y+1 makes each push a real move along the edge rather than a repeat of the
    // same point.
    capture->move_to({edge.x, edge.y + (i % 2)});
    // The first push starts the dwell (40 ms in these settings); a later one moves control.
    if (eventually(done, i == 0 ? 60ms : 1s)) return;
  }
  // This is reached only after 20 pushes that did not satisfy done().
  FAIL() << "the push against the edge never moved control";
}

namespace {

std::string button_text(std::uint32_t flags) {
  // Flags are tested in this table order, and the first match names the record. If no listed flag
  // is set, the result is "mouse ?".
  static const std::pair<std::uint32_t, std::string_view> kNames[] = {
      {platform::kMouseLeftDown, "left down"},     {platform::kMouseLeftUp, "left up"},
      {platform::kMouseRightDown, "right down"},   {platform::kMouseRightUp, "right up"},
      {platform::kMouseMiddleDown, "middle down"}, {platform::kMouseMiddleUp, "middle up"},
      {platform::kMouseXDown, "x down"},           {platform::kMouseXUp, "x up"}};
  for (const auto& [flag, text] : kNames) {
    if (flags & flag) return std::string(text);
  }
  return "mouse ?";
}

}  // namespace

std::vector<std::string> describe(const std::vector<platform::SyntheticInput>& records,
                                  platform::ScreenSize screen) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (const auto* k = std::get_if<platform::KeyboardInput>(&r)) {
      out.push_back("key " + std::to_string(k->vk) +
                    ((k->flags & platform::kKeyUp) ? " up" : " down"));
      continue;
    }
    // Any record that is not keyboard input is taken to be MouseInput.
    const auto& m = std::get<platform::MouseInput>(r);
    // Move is tested before wheel, so a record that carries both flags reads as a move.
    if (m.flags & platform::kMouseMove) {
      // Absolute coordinates from 0 to 65535 are mapped onto pixels from 0 to width-1. For
      // example, dx 32768 on a 1920-wide screen gives lround(32768*1919/65535) = lround(959.51) =
      // 960.
      const auto px = std::lround(m.dx * (screen.width - 1) / 65535.0);
      const auto py = std::lround(m.dy * (screen.height - 1) / 65535.0);
      out.push_back("move " + std::to_string(px) + "," + std::to_string(py));
    } else if (m.flags & platform::kMouseWheel) {
      out.push_back("wheel " + std::to_string(m.mouse_data));
    } else if (m.flags & platform::kMouseHWheel) {
      out.push_back("hwheel " + std::to_string(m.mouse_data));
    } else {
      out.push_back(button_text(m.flags));
    }
  }
  return out;
}

std::vector<std::string> still_held(const std::vector<platform::SyntheticInput>& records) {
  // Keyed by text such as "key 67" or "left". std::map keeps the result sorted by that text.
  std::map<std::string, int> held;
  for (const auto& text : describe(records)) {
    // Only a last word of "down" or "up" changes the state. "move 30,511", "wheel 120" and "mouse
    // ?" are ignored. For example, "key 67 down", "key 67 up", "left down" leaves only "left"
    // held.
    const auto space = text.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string what = text.substr(0, space);
    const std::string how = text.substr(space + 1);
    if (how == "down") held[what] = 1;
    if (how == "up") held[what] = 0;
  }
  std::vector<std::string> out;
  for (const auto& [what, down] : held) {
    if (down) out.push_back(what);
  }
  return out;
}

}  // namespace qx::integration
