#pragma once

// A whole program over the headless shell: its own configuration folder, an engine on a
// loopback port of its own, a scripted process runner for the updater, and an autostart folder
// inside the temporary folder. run() starts the shell's loop (and so setup) on a thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/settings.h"
#include "engine/supervisor/engine_context.h"
#include "net/socket.h"
#include "platform/fake/scripted_process_runner.h"
#include "platform/headless_shell.h"
#include "shell/app.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "updater/updater_context.h"

namespace qx::shell::testing {

using qx::test::eventually;

core::LocalMachine test_machine();

// The settings of a machine "pc" with a paired machine "peer-10-0-0-2"; discovery off.
core::Settings paired_settings();

class ShellFixture {
 public:
  ShellFixture();
  ~ShellFixture();

  // Writes settings.json before the program starts.
  void write_settings(const core::Settings& settings);
  // Starts the shell loop with the program's hooks and waits for setup.
  void run();
  // Chooses "quit" in the tray and waits until the shell's loop has returned.
  void quit_from_tray();
  // Whether the shell's loop has returned.
  bool loop_returned() const { return loop_returned_.load(); }
  platform::CommandOutcome invoke(std::string_view name, std::string args_json = "{}");
  // The text of a reply that is a text; fails the test otherwise.
  std::string text_of(const platform::CommandOutcome& outcome);
  std::string log_text() const;
  core::Settings stored_settings() const;
  std::shared_ptr<engine::EngineShared> engine_shared();

  test::TempDir dir{"qx-shell"};
  std::filesystem::path config;
  std::filesystem::path executable;
  platform::fake::ScriptedProcessRunner runner;
  std::unique_ptr<engine::EngineContext> engine;
  std::unique_ptr<updater::UpdaterContext> updater;
  std::unique_ptr<XdgAutostart> autostart;
  std::unique_ptr<platform::HeadlessShell> shell;
  std::unique_ptr<App> app;

 private:
  std::thread loop_;
  std::atomic<bool> loop_returned_{false};
};

// The running discovery of a program as the machines of the LAN reach it: announcements sent
// to its port from a loopback address, and what discover_peers lists.
class HeardPeers {
 public:
  // Fails the test when the program's discovery does not run.
  static HeardPeers of(ShellFixture& fx);

  void send_from(net::SocketAddress from, std::string_view line) const;
  // Twice the table's room of made-up machines named `name`, until the last of them is listed.
  void flood_from(net::SocketAddress from, std::string_view name) const;
  // The address the program lists the machine at; none when it is not listed.
  std::optional<std::string> address_of(std::string_view id) const;
  bool listed(std::string_view id) const { return address_of(id).has_value(); }
  std::uint16_t port() const { return port_; }

 private:
  HeardPeers(ShellFixture& fx, std::uint16_t port) : fx_(fx), port_(port) {}
  ShellFixture& fx_;
  std::uint16_t port_;
};

}  // namespace qx::shell::testing
