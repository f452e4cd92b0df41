/*
 * Keeps the live settings and the settings file in step, and starts, stops and restarts the engine
 * and LAN discovery from those settings. Every change goes through change_and_save. It holds the
 * live settings' lock while the file is rewritten, keeps fields the engine wrote to the file
 * itself, and bumps the revision. The engine and discovery slots are swapped under their own
 * locks, and any old engine is stopped outside them. Pairings the engine completes as responder
 * come back through on_responder_paired, which records the peer and refreshes discovery's paired
 * list.
 */
#include "shell/engine_control.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/engine_log.h"
#include "core/os_kind.h"
#include "core/own_machine.h"
#include "core/paired_machines.h"
#include "core/settings_store.h"
#include "net/announce.h"

namespace qx::shell {
namespace {

const core::Machine* machine_by_id(const core::Settings& settings, std::string_view id) {
  const auto it = std::ranges::find(settings.machines, id, &core::Machine::id);
  return it == settings.machines.end() ? nullptr : &*it;
}

// The engine writes two fields into the file behind the shell's back: the address it healed
// and the install id a session tied to the record.
void keep_engine_written_fields(const core::Settings& base, const core::Settings& file,
                                core::Settings& next) {
  for (core::Machine& machine : next.machines) {
    const core::Machine* before = machine_by_id(base, machine.id);
    const core::Machine* stored = machine_by_id(file, machine.id);
    // A token that differs from the stored one means the record was re-paired since, so the file's
    // fields are not carried over.
    if (!before || !stored || stored->token != machine.token) continue;
    for (auto field : {&core::Machine::addr, &core::Machine::install_id}) {
      if (machine.*field == before->*field && stored->*field != before->*field) {
        machine.*field = stored->*field;
      }
    }
  }
}

// Applies change to a copy of the live settings under their lock and saves the result; none
// when the change reports that it changed nothing.
std::optional<std::expected<core::Settings, std::error_code>> change_and_save(
    const std::filesystem::path& config_folder, const core::LocalMachine& local,
    SharedSettings& live, const std::function<bool(core::Settings&)>& change, bool keep_unsaved) {
  // Held through the write, so that two writers of the live copy never drop each other's
  // changes; the engine takes only the file's own lock, always inside this one.
  std::lock_guard lock(live.mu);
  const core::Settings& base = live.value;
  core::Settings next = base;
  // Returning false leaves both the file and the revision untouched.
  if (!change(next)) return std::nullopt;
  const auto saved = core::update_settings(config_folder, local, [&](core::Settings& file) {
    keep_engine_written_fields(base, file, next);
    file = next;
  });
  if (!saved) {
    // The live copy may run ahead of the file. Callers that pass keep_unsaved accept this so that
    // the running app still sees the change.
    if (keep_unsaved) {
      live.value = std::move(next);
      ++live.revision;
    }
    return std::unexpected(saved.error());
  }
  // The live copy takes what was written, including the engine-written fields carried over, not
  // the bare result of change.
  live.value = saved->settings;
  ++live.revision;
  return saved->settings;
}

}  // namespace

std::expected<core::Settings, std::error_code> change_live_settings(
    const std::filesystem::path& config_folder, const core::LocalMachine& local,
    SharedSettings& live, const std::function<void(core::Settings&)>& change, bool keep_unsaved) {
  // Dereferencing is sound here because the wrapped change always reports a change, so
  // change_and_save never returns none.
  return *change_and_save(
      config_folder, local, live,
      [&](core::Settings& settings) {
        change(settings);
        return true;
      },
      keep_unsaved);
}

std::expected<bool, std::error_code> change_live_settings_if_changed(
    const std::filesystem::path& config_folder, const core::LocalMachine& local,
    SharedSettings& live, const std::function<bool(core::Settings&)>& change, bool keep_unsaved) {
  const auto saved = change_and_save(config_folder, local, live, change, keep_unsaved);
  // An unchanged result reads as false and a saved one as true. Only a failed write is an error.
  if (!saved) return false;
  if (!*saved) return std::unexpected(saved->error());
  return true;
}

void start_engine_service(App& app) {
  AppState& state = app.state();
  const core::Settings settings = state.settings->copy();
  const core::Machine* self = core::find_self_machine(settings);
  // With no own machine recorded, the engine starts as "controlled".
  const std::string role = self ? self->role : "controlled";
  const std::uint16_t port = app.services.engine.timings.listen_port;
  core::append_engine_log(app.config_dir(),
                          fmt::format("engine start requested: role={} port={}", role, port));

  // The callback holds its own copies of the folder and the local machine and a handle to the live
  // settings. Discovery is captured by reference.
  engine::PeerPairedCallback on_paired =
      [folder = app.config_dir(), local = app.services.local, live = state.settings,
       &discovery = app.services.engine.controller.lan_discovery](engine::ConsentPairedPeer peer) {
        on_responder_paired(folder, local, *live, peer);
        // Discovery's paired list is rebuilt from the settings after the new peer is recorded, so
        // the new peer is included.
        discovery.set_paired(net::paired_peers_of(live->copy()));
      };
  engine::EngineHandle handle =
      engine::start_engine(app.services.engine, settings, std::move(on_paired));
  std::optional<engine::EngineHandle> replaced;
  state.engine.with([&](std::optional<engine::EngineHandle>& slot) {
    replaced = std::move(slot);
    slot = std::move(handle);
  });
  // Dropping the old handle stops it; done outside the slot's lock.
  replaced.reset();
}

void stop_engine_service(App& app) {
  std::optional<engine::EngineHandle> taken;
  app.state().engine.with([&](std::optional<engine::EngineHandle>& slot) {
    taken = std::move(slot);
    slot.reset();
  });
  // engine_stop runs outside the slot's lock, like the drop in start_engine_service.
  if (taken) engine::engine_stop(*taken);
}

void restart_engine_if_running(App& app) {
  // The paired list is refreshed even when no engine runs, so that discovery sees changed pairings
  // either way.
  app.services.engine.controller.lan_discovery.set_paired(
      net::paired_peers_of(app.state().settings->copy()));
  const bool running = app.state().engine.with(
      [](const std::optional<engine::EngineHandle>& slot) { return slot.has_value(); });
  if (!running) return;
  stop_engine_service(app);
  // The restart reads the settings afresh, so a machine that was just saved takes part in it.
  start_engine_service(app);
}

void start_discovery_service(App& app) {
  AppState& state = app.state();
  // The engine's link to the old table is cleared before the old service is dropped.
  app.services.engine.controller.lan_discovery.set(nullptr);
  state.discovery.with([](std::optional<net::DiscoveryService>& slot) { slot.reset(); });

  const core::Settings settings = state.settings->copy();
  // Turning discovery off, having no own machine, or having an unrecognised os leaves discovery
  // stopped, with no table given to the engine.
  if (!settings.general.discovery) return;
  const core::Machine* self = core::find_self_machine(settings);
  if (!self) return;
  const auto os = core::parse_os_kind(self->os);
  if (!os) return;

  const DiscoverySetup& setup = app.services.discovery;
  net::DiscoveryConfig config;
  config.own_id = settings.install_id;
  config.bind_address = setup.bind_address;
  config.port = setup.port;
  config.timings = setup.timings;
  // The announcement carries the install id, own name and screen size, and the engine's listen
  // port.
  config.announce.line = net::format_announce_line(net::Announce{
      .id = settings.install_id,
      .name = self->name,
      .width = self->resolution.width,
      .height = self->resolution.height,
      .port = app.services.engine.timings.listen_port,
      .os = *os,
  });
  // Paired machines keep their places when made-up announcements fill the table.
  config.paired = net::paired_peers_of(settings);
  config.announce.target = setup.broadcast_target;
  // Listening runs even when announcing is off, so the machine still hears peers without being
  // heard.
  config.announce.enabled = settings.general.discoverable;
  config.announce.period = setup.timings.announce_period;
  auto started = net::DiscoveryService::start(std::move(config));
  // A failed start leaves both slots empty, and the engine heals addresses without discovery.
  if (!started) return;
  // The engine's address healing reads what discovery hears: the port is taken.
  app.services.engine.controller.lan_discovery.set(started->table());
  state.discovery.with(
      [&](std::optional<net::DiscoveryService>& slot) { slot = std::move(*started); });
}

void on_responder_paired(const std::filesystem::path& config_folder,
                         const core::LocalMachine& local, SharedSettings& live,
                         const engine::ConsentPairedPeer& peer) {
  core::PairedPeerInfo info;
  info.ip = peer.addr;
  info.token = peer.token;
  info.name = peer.name;
  info.os = peer.os;
  // An empty install id or a reported size of 0 by 0 leaves that field unset, so the upsert does
  // not overwrite the stored value.
  if (!peer.install_id.empty()) info.install_id = peer.install_id;
  if (peer.has_resolution != 0 && (peer.res_w != 0 || peer.res_h != 0)) {
    info.size = core::Resolution{peer.res_w, peer.res_h};
  }
  // As in finish_device_connect, the live copy keeps the peer when the save fails. The failure is
  // only logged, because this runs on the engine's callback with no page to answer.
  const auto saved = change_live_settings(
      config_folder, local, live,
      [&](core::Settings& settings) {
        core::upsert_peer_machine(settings, info, /*on_left=*/true);
      },
      /*keep_unsaved=*/true);
  if (saved) {
    core::append_engine_log(config_folder,
                            fmt::format("responder pairing persisted: peer from {}", peer.addr));
  } else {
    core::append_engine_log(config_folder, fmt::format("responder pairing save FAILED for {}: {}",
                                                       peer.addr, saved.error().message()));
  }
}

}  // namespace qx::shell
