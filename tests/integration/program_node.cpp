/*
 * Assembles one whole program for integration tests around an EngineNode built with
 * program_timings. The constructor wires an account context that reports the given LAN address
 * into the engine context, plus an updater, autostart, a headless shell and the App, which all
 * share the node's folder. run stores the settings and then starts the shell loop on its own
 * thread. The destructor exits that loop before releasing the app and then the engine context. The
 * remaining helpers read engine status and settings back through the app's state or the stored
 * file.
 */
#include "program_node.h"

#include <gtest/gtest.h>

#include "core/settings_store.h"
#include "engine/support/relay_test_support.h"
#include "shell/app_context.h"
#include "shell/app_setup.h"
#include "shell/autostart.h"
#include "shell/program_engine.h"

namespace qx::integration {

using namespace std::chrono_literals;

engine::EngineTimings program_timings() {
  engine::EngineTimings t = fast_timings();
  t.grant_connect_timeout = 1s;
  t.grant_unreachable_limit = 1500ms;
  t.grant_accept_limit = 5s;
  t.grant_retry_interval = 100ms;
  t.presence_pass_interval = 50ms;
  t.presence_heartbeat_interval = 300ms;
  t.relay = engine::testing::quick_relay_timings();
  return t;
}

ProgramNode::ProgramNode(std::string id, std::string name, std::string ip, std::uint16_t port,
                         std::string reported_ip)
    : node(std::move(id), std::move(name), std::move(ip), port, program_timings()) {
  const std::filesystem::path config = node.dir.path();
  account = std::make_unique<account::AccountContext>(config, runner);
  account->temp_dir = config;
  // reported_ip is captured by value, so the address outlives the constructor's argument.
  account->local_ip = [reported_ip] { return std::optional(reported_ip); };
  shell::install_relay(*node.context, *account);

  updater = std::make_unique<updater::UpdaterContext>(config, update_runner);
  updater->manifest_urls = {"https://127.0.0.1:9/none.json"};
  autostart = std::make_unique<shell::XdgAutostart>(config / "autostart");
  shell = std::make_unique<platform::HeadlessShell>(shell::build_generated_context());
  shell::AppServices services{*shell,        config,   {node.name, "windows", 1920, 1080},
                              *node.context, *updater, *autostart};
  // Discovery binds to the node's own loopback address, and port 0 lets the system pick a free
  // port, so several nodes can run side by side.
  services.discovery.bind_address = node.ip;
  services.discovery.port = 0;
  services.discovery.broadcast_target = "127.0.0.1:9";
  services.timings.float_period = 20ms;
  services.timings.code_pairing.incoming_poll = 50ms;
  services.timings.code_pairing.state_poll = 50ms;
  services.timings.code_pairing.answer_deadline = 20s;
  app = std::make_unique<shell::App>(std::move(services));
}

// The loop thread exists only after run, so exit and join happen only then; the app goes before
// node.context because the services were given references to that context.
ProgramNode::~ProgramNode() {
  if (loop_.joinable()) {
    shell->exit(0);
    loop_.join();
  }
  app.reset();
  // The engine's threads use the account side until the context has joined them.
  node.context.reset();
}

core::Settings ProgramNode::own_settings() const {
  core::Settings settings = node.settings_with({});
  settings.general.discovery = false;
  settings.general.autostart = false;
  return settings;
}

void ProgramNode::run(const core::Settings& settings) {
  // ASSERT_TRUE returns from run when the store fails, so no loop is started over missing
  // settings.
  ASSERT_TRUE(core::store_settings(node.dir.path(), settings).has_value());
  loop_ = std::thread([this] { (void)shell->run(shell::app_hooks(*app)); });
  ASSERT_TRUE(shell->wait_until_running(10s));
}

platform::CommandOutcome ProgramNode::invoke(std::string_view name, std::string args_json) {
  return shell->invoke(name, std::move(args_json));
}

std::string ProgramNode::reply(std::string_view name, std::string args_json) {
  const auto outcome = invoke(name, std::move(args_json));
  // A failed command and a non-text reply both record a failure and yield an empty string, so the
  // test continues.
  if (!outcome) {
    ADD_FAILURE() << name << " failed: " << outcome.error();
    return {};
  }
  if (const auto* text = std::get_if<std::string>(&*outcome)) return *text;
  ADD_FAILURE() << name << ": the reply is no text";
  return {};
}

std::shared_ptr<engine::EngineShared> ProgramNode::engine_shared() {
  return app->state().engine.with([](const std::optional<engine::EngineHandle>& handle) {
    // With no engine handle the result is nullptr, which engine_phase turns into an empty string.
    return handle ? handle->shared : nullptr;
  });
}

std::string ProgramNode::engine_phase() {
  const auto shared = engine_shared();
  return shared ? engine::read_status(*shared).phase : std::string();
}

core::Settings ProgramNode::stored_settings() const {
  return core::load_settings(node.dir.path(), {node.name, "windows", 1920, 1080});
}

// The returned pointer points into the caller's copy, so it is valid only while that copy lives
// unchanged; nullptr means no machine has that id.
const core::Machine* ProgramNode::live_machine(std::string_view id, core::Settings& copy) {
  copy = app->state().settings->copy();
  for (const auto& machine : copy.machines) {
    if (machine.id == id) return &machine;
  }
  return nullptr;
}

}  // namespace qx::integration
