#include "engine/pairing/presence.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "account/account_devices.h"
#include "account/device_registration.h"
#include "account/http_request.h"
#include "account/pair_secret.h"
#include "account/service_api.h"
#include "account/session_store.h"
#include "core/engine_log.h"
#include "core/own_machine.h"
#include "core/paired_machines.h"
#include "core/record_bounds.h"
#include "engine/controller/layout.h"
#include "engine/pairing/grants.h"

namespace qx::engine {
namespace {

// A granting machine that the device list does not name.
constexpr std::string_view kUnknownDeviceName = "远程电脑";
// The granting machine goes this far left of the own machine.
constexpr double kGrantedMachineOffset = 192;

// Registers this installation for the session's account and keeps the pair secret; gives
// whether the registration went through (a secret that cannot be kept does not matter here).
bool register_for(const PresenceSetup& setup, const std::string& email) {
  const auto secret = account::register_device(setup.account, setup.service_base, setup.local);
  if (!secret) return false;
  (void)account::save_pair_secret(setup.account.config_dir, email, *secret);
  return true;
}

// The canvas rectangle of a machine of the settings, as the layout builds it.
CanvasRect canvas_rect(const core::Machine& m) {
  return rect_of(LayoutMachine{
      .size = m.w > 0 && m.h > 0 ? std::optional(CanvasSize{m.w, m.h}) : std::nullopt,
      .res_w = m.resolution.width,
      .res_h = m.resolution.height,
      .x = m.x,
      .y = m.y,
  });
}

// Left of the own machine; where a machine of the canvas already stands there, further left
// past it. Two granted machines at one spot would stop the layout from being built at all.
CanvasRect free_spot_left_of(const core::Settings& settings, const core::Machine* self,
                             std::string_view id, core::Resolution resolution) {
  CanvasRect spot{(self ? self->x : 0) - kGrantedMachineOffset, self ? self->y : 0,
                  resolution.width / 10.0, resolution.height / 10.0};
  std::vector<CanvasRect> placed;
  for (const core::Machine& m : settings.machines) {
    if ((m.id == settings.self_id || m.on_canvas) && m.id != id) placed.push_back(canvas_rect(m));
  }
  // Met from the right: once the spot has moved wholly left of a machine it never meets that
  // one again, and no machine further right can reach past the one it just met.
  std::ranges::sort(placed, std::greater<>{}, [](const CanvasRect& r) { return r.x + r.w; });
  for (const CanvasRect& taken : placed) {
    if (overlaps(taken, spot)) spot.x = taken.x - spot.w;
  }
  return spot;
}

GrantingDevice granting_device(const std::vector<account::AccountDevice>& devices,
                               const std::string& device_id) {
  for (const auto& device : devices) {
    if (device.device_id == device_id) {
      return GrantingDevice{device_id, device.name, device.os, device.lan_ip};
    }
  }
  return GrantingDevice{device_id, std::string(kUnknownDeviceName), "windows", ""};
}

// Every new grant of one heartbeat is stored in one write of "preauth.json" and recorded in
// one save of the settings: a reply with thousands of grants must not rewrite both files
// thousands of times.
void take_grants(const PresenceSetup& setup, const std::vector<HeartbeatGrant>& grants) {
  if (grants.empty()) return;
  const auto listed = account::list_account_devices(setup.account, setup.service_base);
  const std::vector<account::AccountDevice> devices =
      listed ? *listed : std::vector<account::AccountDevice>{};
  const std::filesystem::path& folder = setup.account.config_dir;
  std::vector<Grant> offered;
  std::unordered_map<std::string, GrantingDevice> device_of_digest;
  for (const auto& grant : grants) {
    GrantingDevice device = granting_device(devices, grant.from_device_id);
    offered.push_back(Grant{device.device_id, grant.token_digest, device.name});
    device_of_digest.try_emplace(grant.token_digest, std::move(device));
  }
  const auto saved = save_grants(folder, offered);
  if (!saved) {
    core::append_engine_log(folder, fmt::format("preauth save failed: {}", saved.error()));
    return;
  }
  if (saved->empty()) return;  // all known already
  std::vector<GrantingDevice> granting;
  for (const Grant& added : *saved)
    granting.push_back(device_of_digest.at(added.digest));
  apply_grants(folder, setup.change_settings, granting);
  if (setup.restart_engine_if_running) setup.restart_engine_if_running();
}

void heartbeat(PresenceState& state, const PresenceSetup& setup, const std::string& email,
               std::chrono::steady_clock::time_point now) {
  // Noted before the request, so that a failing service is asked only once per interval too.
  state.last_heartbeat = now;
  const auto token = account::ensure_access_token(setup.account, setup.service_base);
  if (!token) return;
  const auto operation = account::service::heartbeat();
  const auto reply =
      account::http_request(setup.account, setup.service_base, operation.path, operation.method,
                            *token, account::device_register_body(setup.account, nullptr));
  if (!reply) return;
  if (reply->status == 404) {
    // The service lost this device: register again, and heartbeat at the next pass.
    (void)register_for(setup, email);
    state.last_heartbeat.reset();
    return;
  }
  if (reply->status != 200) return;

  std::vector<HeartbeatGrant> grants;
  const core::JsonValue* list = core::json_get(reply->body, "grants");
  if (const auto* elements = list ? list->as_array() : nullptr) {
    for (const auto& element : *elements) {
      if (auto grant = parse_heartbeat_grant(element)) grants.push_back(std::move(*grant));
    }
  }
  take_grants(setup, grants);
}

}  // namespace

bool record_granting_machine(core::Settings& settings, const GrantingDevice& device) {
  if (!core::is_bounded_id(device.device_id)) return false;
  const std::string id = "acct-" + device.device_id;
  for (const auto& machine : settings.machines) {
    if (machine.id == id && machine.token) return false;
  }
  const core::Machine* self = core::find_self_machine(settings);
  core::Machine machine;
  machine.id = id;
  machine.name = core::bounded_text(device.name);
  machine.os = core::known_os_or_windows(device.os);
  machine.role = (!self || self->role == "controller") ? "controlled" : "controller";
  machine.resolution = core::Resolution{1920, 1080};
  const CanvasRect spot = free_spot_left_of(settings, self, id, machine.resolution);
  machine.x = spot.x;
  machine.y = spot.y;
  if (!device.lan_ip.empty() && device.lan_ip.size() <= core::kMaxOutsideAddressBytes) {
    machine.addr = fmt::format("{}:{}", device.lan_ip, core::kPeerPort);
  }
  machine.on_canvas = true;
  const auto known = std::ranges::find(settings.machines, id, &core::Machine::id);
  if (known != settings.machines.end() && *known == machine) return false;
  core::upsert_machine(settings, std::move(machine));
  return true;
}

void apply_grants(const std::filesystem::path& config_folder, const SettingsChange& change_settings,
                  const GrantingDevice& device) {
  apply_grants(config_folder, change_settings, std::span<const GrantingDevice>(&device, 1));
}

void apply_grants(const std::filesystem::path& config_folder, const SettingsChange& change_settings,
                  std::span<const GrantingDevice> devices) {
  if (!change_settings || devices.empty()) return;
  const auto saved = change_settings([&](core::Settings& settings) {
    bool changed = false;
    for (const GrantingDevice& device : devices) {
      changed = record_granting_machine(settings, device) || changed;
    }
    return changed;
  });
  if (!saved) {
    std::string ids;
    for (const GrantingDevice& device : devices) {
      ids += ids.empty() ? device.device_id : ", " + device.device_id;
    }
    core::append_engine_log(config_folder,
                            fmt::format("apply_grants: settings save FAILED for {}: {}",
                                        core::log_excerpt(ids), saved.error().message()));
  }
}

void presence_round(PresenceState& state, const PresenceSetup& setup,
                    std::chrono::steady_clock::time_point now) {
  const auto session = account::load_session(setup.account.config_dir);
  if (!session) {
    state = PresenceState{};
    return;
  }
  if (state.registered_email != session->email) {
    if (!register_for(setup, session->email)) return;
    state.registered_email = session->email;
  } else if (state.last_heartbeat &&
             now - *state.last_heartbeat < setup.timings.presence_heartbeat_interval) {
    return;
  }
  heartbeat(state, setup, session->email, now);
}

void run_presence_loop(const PresenceSetup& setup, std::stop_token stop) {
  PresenceState state;
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    presence_round(state, setup, std::chrono::steady_clock::now());
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, setup.timings.presence_pass_interval, [] { return false; });
  }
}

PresenceThread::PresenceThread(PresenceSetup setup)
    : setup_(std::move(setup)),
      thread_([this](std::stop_token stop) { run_presence_loop(setup_, stop); }) {}

PresenceThread::~PresenceThread() {
  stop();
}

void PresenceThread::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qx::engine
