#pragma once

// While an account is signed in, this machine registers itself once per account and tells the
// account service every half minute that it is present. The service answers with grants: other
// machines of the account that asked to control this one. Each new grant is stored as a
// pre-authorisation and its machine recorded in the settings; the engine is then restarted so
// that it accepts the granted peer. Network and service failures are silent: the next pass
// tries again.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "account/account_context.h"
#include "core/local_machine.h"
#include "core/settings.h"
#include "engine/supervisor/engine_timings.h"

namespace qx::engine {

// A machine of the account that was granted access to this one, as the device list names it.
struct GrantingDevice {
  std::string device_id;
  std::string name;
  std::string os;
  std::string lan_ip;  // empty when unknown

  friend bool operator==(const GrantingDevice&, const GrantingDevice&) = default;
};

// Records the granting machine: "acct-" and its device id, left of the own machine (further
// left past machines already there) and on the canvas, without a token (this side only accepts
// it). A machine of that id that holds a token (this side connects to it itself) is never
// replaced, nor is a device id longer than the bound on outside ids recorded; a long name is
// cut and an unknown os taken as "windows". Gives whether the document changed.
bool record_granting_machine(core::Settings& settings, const GrantingDevice& device);

// Edits the settings document under its writers' lock and saves it when the edit says that it
// changed the document; an edit that changed nothing writes nothing. The shell gives its own
// (which keeps its live copy current); tests give one over the file.
using SettingsChange = std::function<std::expected<void, std::error_code>(
    const std::function<bool(core::Settings&)>& change)>;

// Records the granting machine through change_settings; a failed save goes to the log. A grant
// that the settings already show (a repeated one, or a machine that holds its own token)
// writes nothing. Does not restart the engine: its callers do.
void apply_grants(const std::filesystem::path& config_folder, const SettingsChange& change_settings,
                  const GrantingDevice& device);
// The same for the machines of many grants, in one save of the settings.
void apply_grants(const std::filesystem::path& config_folder, const SettingsChange& change_settings,
                  std::span<const GrantingDevice> devices);

struct PresenceSetup {
  account::AccountContext& account;
  std::string service_base;  // the account service, as auth_api_base() gives it
  core::LocalMachine local;  // the identity registered with the account
  SettingsChange change_settings;
  // Called after a pass that stored at least one new grant.
  std::function<void()> restart_engine_if_running;
  EngineTimings timings;
};

// What the presence thread remembers between passes; empty at start.
struct PresenceState {
  // The account this installation was last registered for.
  std::optional<std::string> registered_email;
  // When the last heartbeat was attempted, successful or not.
  std::optional<std::chrono::steady_clock::time_point> last_heartbeat;
};

// One pass at the instant now: registration when a new account signed in, the heartbeat when
// it is due, and the grants of its reply.
void presence_round(PresenceState& state, const PresenceSetup& setup,
                    std::chrono::steady_clock::time_point now);

// Passes one after another, the first at once, until stop is requested.
void run_presence_loop(const PresenceSetup& setup, std::stop_token stop);

// The presence loop on a thread of its own, stopped and joined when the object goes.
class PresenceThread {
 public:
  explicit PresenceThread(PresenceSetup setup);
  PresenceThread(const PresenceThread&) = delete;
  PresenceThread& operator=(const PresenceThread&) = delete;
  ~PresenceThread();

  void stop();

 private:
  PresenceSetup setup_;
  std::jthread thread_;
};

}  // namespace qx::engine
