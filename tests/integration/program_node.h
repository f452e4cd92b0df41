#pragma once

// One whole program as a machine of an integration test: an engine node (its own folder,
// loopback address, scripted keyboard and mouse, recording sink) with the shell on top, run
// over the headless shell, and an account side that reports its own LAN address. Pages are
// played by invoking commands as they call them.

#include <memory>
#include <string>
#include <thread>

#include "account/account_context.h"
#include "engine_node.h"
#include "platform/fake/scripted_process_runner.h"
#include "platform/headless_shell.h"
#include "platform/linux/posix_process_runner.h"
#include "shell/app.h"
#include "updater/updater_context.h"

namespace qx::integration {

// Limits short enough that checks of a granted token, presence passes and relay waits never
// hold a test up.
engine::EngineTimings program_timings();

class ProgramNode {
 public:
  // The engine listens on ip:port; the account service is told reported_ip as the LAN
  // address.
  ProgramNode(std::string id, std::string name, std::string ip, std::uint16_t port,
              std::string reported_ip);
  ~ProgramNode();

  // Writes the settings and starts the shell's loop, and with it setup; waits for setup.
  void run(const core::Settings& settings);
  // The own record only, discovery and autostart off.
  core::Settings own_settings() const;

  platform::CommandOutcome invoke(std::string_view name, std::string args_json = "{}");
  // The reply text of a command that must succeed; fails the test otherwise.
  std::string reply(std::string_view name, std::string args_json = "{}");

  std::shared_ptr<engine::EngineShared> engine_shared();
  std::string engine_phase();
  core::Settings stored_settings() const;
  const core::Machine* live_machine(std::string_view id, core::Settings& copy);

  EngineNode node;
  platform::PosixProcessRunner runner;
  std::unique_ptr<account::AccountContext> account;
  platform::fake::ScriptedProcessRunner update_runner;
  std::unique_ptr<updater::UpdaterContext> updater;
  std::unique_ptr<shell::XdgAutostart> autostart;
  std::unique_ptr<platform::HeadlessShell> shell;
  std::unique_ptr<shell::App> app;

 private:
  std::thread loop_;
};

}  // namespace qx::integration
