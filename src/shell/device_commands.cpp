/*
 * Lists the account's machines, removes one from the account, and connects to one using a token
 * granted by the account service. A connect first skips peers already recorded with a token.
 * Otherwise it asks the service for a token and checks that the peer accepts it, first over the
 * LAN and then through a relay bridge. The peer is then recorded under the settings lock, using
 * the screen size it announces when discovery hears one, and a running engine is restarted so that
 * it picks up the new machine.
 */
#include "shell/device_commands.h"

#include <fmt/format.h>

#include "account/device_requests.h"
#include "account/http_request.h"
#include "core/engine_log.h"
#include "core/own_machine.h"
#include "core/paired_machines.h"
#include "engine/pairing/grant_check.h"
#include "engine/relay/relay_bridge.h"
#include "shell/engine_control.h"
#include "shell/replies.h"

namespace qx::shell {
namespace {

std::string both_roads_failed(std::string_view lan, std::string_view relay) {
  // The failure text carries both reasons, the LAN one first, so the page shows why each road
  // failed.
  return fmt::format(
      "局域网和跨网络中继都没连上。局域网：{} 中继：{} "
      "确认对方开着 Quorvex、连着网络并且登录了同一账号，再点一次「连接」。",
      lan, relay);
}

// The screen size the machine at ip announces on the LAN; none when it is not heard (a machine
// announces itself only while its user lets new machines find it).
std::optional<core::Resolution> heard_resolution(App& app, std::string_view ip) {
  // When several heard peers share this ip, the last one with a nonzero width and height wins. A
  // peer announcing 0 in either dimension is ignored.
  std::optional<core::Resolution> size;
  app.state().discovery.with([&](const std::optional<net::DiscoveryService>& discovery) {
    // Discovery may be switched off or may have failed to start. Either way no size is heard.
    if (!discovery) return;
    for (const net::DiscoveredPeer& peer : discovery->peers()) {
      if (peer.ip == ip && peer.width != 0 && peer.height != 0) {
        size = core::Resolution{peer.width, peer.height};
      }
    }
  });
  return size;
}

}  // namespace

// The key uses the same "acct-<device id>" form that account_peer_machine gives the records it
// creates. Machines without a token are never counted as paired.
bool already_paired(SharedSettings& live, std::string_view key, std::string_view lan_ip) {
  std::lock_guard lock(live.mu);
  for (const core::Machine& machine : live.value.machines) {
    if (!machine.token) continue;
    if (machine.id == key) return true;
    if (machine.addr) {
      const std::size_t colon = machine.addr->find(':');
      if (colon != std::string::npos && std::string_view(*machine.addr).substr(0, colon) == lan_ip)
        return true;
    }
  }
  return false;
}

std::expected<ConnectOutcome, std::string> connect_attempt_blocking(App& app,
                                                                    std::string_view device_id,
                                                                    std::string_view name,
                                                                    std::string_view lan_ip,
                                                                    std::string_view token) {
  const engine::EngineTimings& timings = app.services.engine.timings;
  // The LAN probe goes to the peer's pairing port, not to any port the peer might announce.
  const std::string address = fmt::format("{}:{}", lan_ip, app.services.pairing_port);
  const auto direct = engine::connect_with_grant(
      address, token,
      fmt::format("连不上{}（{}）：对方可能刚离线、没连同一个网络，或防火墙拦住了 "
                  "Quorvex。确认对方在线、和你连着同一个网络后重试；还不行就改用 IP "
                  "直连或验证码方式重新配对。",
                  name, lan_ip),
      timings);
  // The LAN road worked, so no path is recorded.
  if (direct) return ConnectOutcome{std::string(token), std::nullopt};

  // A failed LAN probe is only logged. The relay is tried next, and its error is kept for the
  // final failure text.
  core::append_engine_log(app.config_dir(),
                          fmt::format("devices_connect: LAN probe to {} failed ({}); trying the "
                                      "relay",
                                      lan_ip, direct.error()));
  engine::RelayBridgeRequest request;
  request.config_dir = app.config_dir();
  request.api_base = account::auth_api_base();
  request.device_id = std::string(device_id);
  request.token = std::string(token);
  // If the bridge cannot be opened, both reasons are reported: the LAN probe's and the bridge's.
  auto bridge = engine::open_relay_bridge(request, engine::relay_env(app.services.engine));
  if (!bridge) return std::unexpected(both_roads_failed(direct.error(), bridge.error()));
  // The same token is checked again, this time through the bridge's local address.
  const auto relayed = engine::connect_with_grant(
      (*bridge)->local_address().to_string(), token,
      fmt::format("经中继也连不上{}：对方的中继通道没有回应。确认对方开着 Quorvex、"
                  "已登录同一账号后重试。",
                  name),
      timings);
  // The bridge's path is read before the bridge is closed. "relay" is recorded only when the
  // bridge did not get a direct path to the peer.
  const bool punched = (*bridge)->path() == engine::kBridgePathDirect;
  engine::close_relay_bridge(**bridge);
  if (!relayed) return std::unexpected(both_roads_failed(direct.error(), relayed.error()));
  return ConnectOutcome{std::string(token),
                        punched ? std::nullopt : std::optional<std::string>("relay")};
}

core::Machine account_peer_machine(const core::Settings& settings, std::string_view device_id,
                                   std::string_view name, std::string_view os,
                                   std::string_view address, const ConnectOutcome& outcome) {
  const core::Machine* self = core::find_self_machine(settings);
  core::Machine machine;
  machine.id = fmt::format("acct-{}", device_id);
  machine.name = std::string(name);
  machine.os = std::string(os);
  // The peer takes the role opposite to the own machine's. With no own machine recorded, the peer
  // is "controlled".
  machine.role = (!self || self->role == "controller") ? "controlled" : "controller";
  // This is an assumed size, because the account gives none. finish_device_connect replaces it
  // with the size the peer announces when one is heard.
  machine.resolution = core::Resolution{1920, 1080};
  // The peer is placed one tenth of the own width to its right. For example, own x 100 and width
  // 1920 give x = 292.
  machine.x = self ? self->x + self->resolution.width / 10.0 : 0;
  machine.y = self ? self->y : 0;
  machine.addr = std::string(address);
  machine.token = outcome.token;
  machine.path = outcome.path;
  machine.on_canvas = false;
  return machine;
}

std::expected<std::string, std::string> finish_device_connect(App& app, std::string_view device_id,
                                                              std::string_view name,
                                                              std::string_view os,
                                                              std::string_view lan_ip,
                                                              std::string_view token) {
  // The network check runs before the settings lock is taken, so a slow relay attempt never holds
  // the lock.
  const auto outcome = connect_attempt_blocking(app, device_id, name, lan_ip, token);
  if (!outcome) return std::unexpected(outcome.error());
  const std::string address = fmt::format("{}:{}", lan_ip, app.services.pairing_port);
  // The account tells no screen size: the one the peer announces on the LAN, when it is heard,
  // takes the place of the assumed one, so that its edges on the canvas are its own.
  const auto heard = heard_resolution(app, lan_ip);
  // With keep_unsaved set, the live settings keep the peer even when the write to disk fails. The
  // call still reports the failure.
  const auto saved = change_live_settings(
      app.config_dir(), app.services.local, *app.state().settings,
      [&](core::Settings& settings) {
        core::Machine peer = account_peer_machine(settings, device_id, name, os, address, *outcome);
        if (heard) peer.resolution = *heard;
        // Upserting means that reconnecting to a known device replaces its record instead of
        // adding a second one.
        core::upsert_machine(settings, std::move(peer));
      },
      /*keep_unsaved=*/true);
  if (!saved) {
    core::append_engine_log(
        app.config_dir(), fmt::format("devices_connect: settings save FAILED for {}: {}", device_id,
                                      saved.error().message()));
    return std::unexpected(saved.error().message());
  }
  // Restarting also refreshes discovery's list of paired peers, whether or not the engine is
  // running.
  restart_engine_if_running(app);
  return status_json("connected");
}

std::expected<std::string, std::string> devices_list(App& app) {
  return account::account_devices_json(*app.account(), account::auth_api_base());
}

std::expected<std::string, std::string> devices_unbind(App& app, std::string_view device_id) {
  return account::devices_unbind_blocking(*app.account(), account::auth_api_base(), device_id);
}

std::expected<std::string, std::string> devices_connect(App& app, std::string_view device_id,
                                                        std::string_view name, std::string_view os,
                                                        std::string_view lan_ip) {
  // A peer that is already paired is answered with "already", without asking the service for a new
  // token.
  if (already_paired(*app.state().settings, fmt::format("acct-{}", device_id), lan_ip)) {
    return status_json("already");
  }
  const auto token =
      account::devices_preauth_blocking(*app.account(), account::auth_api_base(), device_id);
  if (!token) return std::unexpected(token.error());
  return finish_device_connect(app, device_id, name, os, lan_ip, *token);
}

}  // namespace qx::shell
