/*
 * Turns a page's pairing request into a LAN pairing exchange and a saved peer record. Both entry
 * points go through ask, which sends this machine's name and id from own_pairing_identity along
 * with its pair info, and then through record_pairing_peer, which writes the accepted peer into
 * the live settings, logs the outcome and restarts a running engine. The discovery path first
 * looks the id up in the running discovery's table. It refuses when discovery is off, the id is
 * gone or the peer's address no longer matches the one the page showed. The typed-address path
 * uses the configured pairing port.
 */
#include "shell/lan_pairing_commands.h"

#include <fmt/format.h>

#include "core/engine_log.h"
#include "core/own_machine.h"
#include "core/paired_machines.h"
#include "core/white_space.h"
#include "shell/engine_control.h"
#include "shell/replies.h"

namespace qx::shell {
namespace {

// Maps the OS byte of the outcome to the word recorded for the peer: 1 gives windows, 2 macos, 3
// linux; any other value records no OS at all.
std::optional<std::string> os_word(std::uint8_t os_byte) {
  switch (os_byte) {
    case 1:
      return "windows";
    case 2:
      return "macos";
    case 3:
      return "linux";
    default:
      return std::nullopt;
  }
}

// The identity is read first and its lock is already released when the blocking request starts;
// the request also gets the engine timings, the config folder and app.quitting().
std::expected<engine::LanPairingOutcome, std::string> ask(App& app, std::string_view ip,
                                                          std::uint16_t port) {
  const auto [name, id] = own_pairing_identity(app.state());
  return engine::request_pairing(ip, port, name, id, engine::own_pair_info(app.services.local),
                                 app.services.engine.timings, app.config_dir(), app.quitting());
}

}  // namespace

std::pair<std::string, std::string> own_pairing_identity(AppState& state) {
  std::lock_guard lock(state.settings->mu);
  const core::Settings& settings = state.settings->value;
  const core::Machine* self = core::find_self_machine(settings);
  // A non-empty install_id wins over self_id; without a self machine the name is empty.
  return {self ? self->name : std::string(),
          settings.install_id.empty() ? settings.self_id : settings.install_id};
}

std::expected<std::string, std::string> record_pairing_peer(
    App& app, const engine::LanPairingOutcome& outcome, std::string_view ip,
    const std::optional<std::string>& discovery_id) {
  // The discovery id fills both id and install_id; for a typed address both stay unset.
  core::PairedPeerInfo info;
  info.ip = std::string(ip);
  info.token = outcome.token;
  info.id = discovery_id;
  info.install_id = discovery_id;
  info.name = outcome.name;
  // OS and size are taken only when the outcome carries a resolution, and only an all-zero pair is
  // dropped: {1920, 1080} and {0, 1080} are stored, {0, 0} is not.
  if (outcome.resolution) {
    info.os = os_word(outcome.os);
    if (outcome.resolution->first != 0 || outcome.resolution->second != 0) {
      info.size = core::Resolution{outcome.resolution->first, outcome.resolution->second};
    }
  }
  // With keep_unsaved the peer stays in the live copy even when the write fails, and the next
  // successful save carries it to the file.
  const auto saved = change_live_settings(
      app.config_dir(), app.services.local, *app.state().settings,
      [&](core::Settings& settings) { core::upsert_peer_machine(settings, info, false); },
      /*keep_unsaved=*/true);
  // A failed save is logged and reported with the system's text, and the engine is then not
  // restarted.
  if (!saved) {
    core::append_engine_log(
        app.config_dir(), fmt::format("start_pairing_request: settings save FAILED for {}: {}", ip,
                                      saved.error().message()));
    return std::unexpected(saved.error().message());
  }
  core::append_engine_log(
      app.config_dir(),
      fmt::format("start_pairing_request: peer {} ({}) persisted", outcome.name, outcome.addr));
  // Runs only after the peer is in the live copy, so a replaced engine takes it up.
  restart_engine_if_running(app);
  return json_object_from_pairs({{"peer_name", outcome.name}});
}

std::expected<std::string, std::string> start_pairing_request(App& app, std::string_view id,
                                                              std::string_view shown_ip) {
  std::optional<net::DiscoveredPeer> peer;
  bool discovery_on = false;
  // Only a copy of the matching peer leaves the discovery access; when several entries carry the
  // id, the last one wins.
  app.state().discovery.with([&](const std::optional<net::DiscoveryService>& discovery) {
    if (!discovery) return;
    discovery_on = true;
    for (net::DiscoveredPeer& p : discovery->peers()) {
      if (p.id == id) peer = std::move(p);
    }
  });
  // Discovery being off is told apart from a peer that left the table, so the page gets two
  // different errors.
  if (!discovery_on) return std::unexpected(std::string("discovery is off"));
  if (!peer) return std::unexpected(std::string("device no longer visible"));
  // Anyone can announce a machine's id from its own address and so move it in the table: only
  // the machine at the address the user saw is asked.
  if (peer->ip != shown_ip) {
    // The page gets a user-facing message naming the address it showed, and no request is sent.
    return std::unexpected(fmt::format(
        "这台电脑的地址已经变了（列表上显示的是 {}），没有发出请求。请重新搜索，再从列表里连接。",
        shown_ip));
  }
  const auto outcome = ask(app, peer->ip, peer->port);
  if (!outcome) return std::unexpected(outcome.error());
  // The peer's ip, which the check above made equal to shown_ip, and its discovery id are what
  // gets recorded.
  return record_pairing_peer(app, *outcome, peer->ip, peer->id);
}

std::expected<std::string, std::string> start_pairing_request_ip(App& app, std::string_view ip) {
  // The typed address loses its surrounding white space before it is both asked and recorded.
  const std::string trimmed(core::trim_white_space(ip));
  const auto outcome = ask(app, trimmed, app.services.pairing_port);
  if (!outcome) return std::unexpected(outcome.error());
  return record_pairing_peer(app, *outcome, trimmed, std::nullopt);
}

}  // namespace qx::shell
