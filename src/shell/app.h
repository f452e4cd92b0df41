#pragma once

// The running desktop program as its commands and background threads reach it: the shell, the
// shared state, the engine's and the updater's contexts, and the threads that live beside the
// event loop. main makes one; tests make one over the headless shell.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "account/code_pairing.h"
#include "core/local_machine.h"
#include "engine/supervisor/engine_context.h"
#include "net/discovery.h"
#include "platform/shell_api.h"
#include "shell/app_state.h"
#include "shell/autostart.h"
#include "shell/command_jobs.h"
#include "updater/updater_context.h"

namespace qx::shell {

class App;
class InstanceListener;

// The body of an asynchronous command whose work lives in another part of the program (the
// account, device and pairing commands): given the checked arguments, its JSON reply or the
// failure text. An exception that escapes it fails the command with the area's text.
using AsyncCommandBody =
    std::function<std::expected<std::string, std::string>(App& app, const std::string& args_json)>;

// Where LAN discovery listens and announces; tests move it to loopback ports of their own.
struct DiscoverySetup {
  std::string bind_address = "0.0.0.0";
  std::uint16_t port = net::kDiscoveryPort;
  std::string broadcast_target = "255.255.255.255:24800";
  net::DiscoveryTimings timings;
};

struct ShellTimings {
  std::chrono::milliseconds float_period{600};
  // Asynchronous commands, background loops and installs that may run at once: pages poll one
  // command a second and a user starts a handful more, so only a runaway caller meets it.
  std::size_t job_limit = 256;
  // How long a quit waits for that work to end before the process ends without it.
  std::chrono::milliseconds quit_grace{500};
  // Pairing by code: the wait for the other side's answer and the look for requests.
  account::CodePairTimings code_pairing;
};

// What main (or a test) hands the program.
struct AppServices {
  platform::Shell& shell;
  std::filesystem::path config_dir;
  core::LocalMachine local;
  engine::EngineContext& engine;
  updater::UpdaterContext& updater;
  AutostartEntry& autostart;
  DiscoverySetup discovery;
  ShellTimings timings;
  // The peer port of a machine known only by its address: a typed address, or an account
  // device's LAN address.
  std::uint16_t pairing_port = 24801;
  // The stored tray picture (PNG); the fallback image is used when it does not decode.
  std::vector<std::uint8_t> tray_icon_png;
  // Set when this process holds the single-instance port: setup hands it the show action and
  // quit takes it back. It outlives the application.
  InstanceListener* instance = nullptr;
  // Further loops that setup starts beside its own (presence, code-pair poll, update check);
  // each returns once stop is requested.
  std::vector<std::function<void(App& app, std::stop_token stop)>> background_loops;
  // Bodies of the asynchronous commands that other parts of the program provide, by name.
  std::map<std::string, AsyncCommandBody, std::less<>> async_bodies;
  // The program's quit signal. main hands its token to the contexts whose children and
  // waits must end when the program quits (the updater's curl); quit() requests it.
  std::stop_source quit;
};

class App {
 public:
  explicit App(AppServices services);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Quits, waits for every job however long it takes, then stops the engine and discovery.
  ~App();

  AppServices services;
  platform::Shell& shell() { return services.shell; }
  const std::filesystem::path& config_dir() const { return services.config_dir; }

  // Set once by setup; commands and threads run only after it.
  AppState& state() { return *registered_.load(); }
  bool has_state() const { return registered_.load() != nullptr; }
  // Registers the state unless one is registered already; gives the registered one.
  AppState& register_state(std::unique_ptr<AppState> state);

  // This installation's account side: the one its engine's relay sessions use. None when the
  // program runs without one (then the account commands are not offered).
  account::AccountContext* account() const { return services.engine.relay.account; }

  // The screen viewer's records shared with the controlling session.
  engine::ScreenViewer& screen_viewer() { return services.engine.screen_viewer; }

  // Runs body on a thread of its own that the application owns until it ends; body's token is
  // the quit signal. False when no thread could be started or the job limit is reached.
  bool start_background(std::function<void(std::stop_token)> body);
  // The same for a command's work and for an install.
  bool run_blocking(std::function<void()> work);
  bool start_detached_job(std::function<void()> body);
  std::size_t running_jobs() const { return jobs_->running(); }

  // Set once the program quits.
  std::stop_token quitting() const { return services.quit.get_token(); }
  // Ends what could hold the exit, in the order that keeps it safe: requests the quit signal
  // (curl children end, an install not yet handed to its helper is abandoned, loops and
  // waits end), takes the show action from the single-instance listener (which outlives the
  // shell), and waits up to the quit grace for the jobs. True when every job has ended; main
  // ends the process without the rest otherwise. Safe to call more than once.
  bool quit();

 private:
  std::unique_ptr<AppState> state_;
  std::atomic<AppState*> registered_{nullptr};
  std::unique_ptr<CommandJobs> jobs_;
};

}  // namespace qx::shell
