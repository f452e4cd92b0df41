#pragma once

// The controller's connect loop: chooses the machine this one controls and keeps one session
// to it alive, waiting between attempts, finding a peer that moved and telling the user what
// goes on while no session runs.

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "account/account_devices.h"
#include "core/settings.h"
#include "engine/controller/controller_services.h"
#include "engine/controller/controller_session.h"
#include "engine/controller/controller_timings.h"
#include "engine/supervisor/engine_shared.h"
#include "net/announce.h"
#include "net/io_error.h"

namespace qx::engine {

// One LAN announcement heard while looking for a peer, with its sender's address.
struct LanSighting {
  std::string ip;
  net::Announce announce;
  friend bool operator==(const LanSighting&, const LanSighting&) = default;
};

// What the loop calls out to. The engine builds it from its context (connect_loop_env); tests
// give a virtual clock and a scripted session.
struct ConnectLoopEnv {
  using Clock = std::chrono::steady_clock;

  // "settings.json" as it is now.
  std::function<core::Settings()> reload_settings;
  std::function<net::IoResult<void>(const ControllerSessionArgs&)> run_session;
  // The account's devices; empty when this program cannot ask.
  std::function<AccountDeviceList()> account_devices;
  // The LAN announcements of other machines heard now.
  std::function<std::vector<LanSighting>()> rediscover;
  std::function<net::IoResult<std::unique_ptr<RelayBridge>>(const RelayBridgeRequest&)>
      open_relay_bridge;
  std::function<Clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The thread body that every engine starts with its own copy of the settings.
void controller_attempt_loop(core::Settings settings, std::shared_ptr<EngineShared> shared);

// The loop itself; returns when it ends (stop flag, give-up, Auth rejection, target gone).
void run_connect_loop(const core::Settings& settings, EngineShared& shared,
                      const ConnectLoopEnv& env);

// The real calls: the settings file, run_controller_session, the context's services and the
// steady clock.
ConnectLoopEnv connect_loop_env(EngineShared& shared, std::string own_install_id);

// The user's sentence for a failed attempt.
std::string map_attempt_error(const net::IoError& error);

// The devices that can serve as an address: online, not this machine, with a LAN address.
std::vector<account::AccountDevice> pick_device_address(
    std::span<const account::AccountDevice> devices);

// Listens on the discovery port for the announcements of other machines, for as long as the
// timings say; nothing when the port cannot be bound (for example while this program's own
// discovery holds it).
std::vector<LanSighting> listen_for_announcements(const ControllerTimings& timings,
                                                  std::string_view own_install_id);

}  // namespace qx::engine
