#pragma once

// The pages' LAN pairing requests: ask a machine that discovery sees, or one at a typed
// address, to pair; once its user accepts, record it, save and restart the engine.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/pairing/lan_pairing.h"
#include "shell/app.h"

namespace qx::shell {

// This machine's name (empty without an own record) and id (install_id, else self_id).
std::pair<std::string, std::string> own_pairing_identity(AppState& state);

// Records the accepted peer, saves and restarts a running engine; the reply
// {"peer_name"}, or the system's text of a failed save (the peer then stays in the live copy).
std::expected<std::string, std::string> record_pairing_peer(
    App& app, const engine::LanPairingOutcome& outcome, std::string_view ip,
    const std::optional<std::string>& discovery_id);

// The bodies of start_pairing_request (by discovery id, asked only while discovery still lists
// it at the address the page showed, shown_ip) and start_pairing_request_ip.
std::expected<std::string, std::string> start_pairing_request(App& app, std::string_view id,
                                                              std::string_view shown_ip);
std::expected<std::string, std::string> start_pairing_request_ip(App& app, std::string_view ip);

}  // namespace qx::shell
