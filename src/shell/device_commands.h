#pragma once

// The account's machines on the pages: list them, remove one from the account, and connect to
// one through a grant of the account service, which the peer is checked to accept (over the
// LAN, else through a relay bridge) before it is recorded as a machine of the layout.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace qx::shell {

// The key "acct-<device id>" already names a machine with a token, or a machine with a token
// has an address on lan_ip: the peer is paired already.
bool already_paired(SharedSettings& live, std::string_view key, std::string_view lan_ip);

// What the check of a granted token found: the path to record, "relay" when the peer answered
// only over the relay itself.
struct ConnectOutcome {
  std::string token;
  std::optional<std::string> path;
};

// Checks that the peer accepts the token over the LAN address, else through a relay bridge.
std::expected<ConnectOutcome, std::string> connect_attempt_blocking(App& app,
                                                                    std::string_view device_id,
                                                                    std::string_view name,
                                                                    std::string_view lan_ip,
                                                                    std::string_view token);

// The recorded peer: right of the own machine, off the canvas, with the token and path.
core::Machine account_peer_machine(const core::Settings& settings, std::string_view device_id,
                                   std::string_view name, std::string_view os,
                                   std::string_view address, const ConnectOutcome& outcome);

// Checks the peer, records and saves it, and restarts a running engine, whose connect loop
// then opens the session. {"status": "connected"} or a failure text.
std::expected<std::string, std::string> finish_device_connect(App& app, std::string_view device_id,
                                                              std::string_view name,
                                                              std::string_view os,
                                                              std::string_view lan_ip,
                                                              std::string_view token);

std::expected<std::string, std::string> devices_list(App& app);
std::expected<std::string, std::string> devices_unbind(App& app, std::string_view device_id);
std::expected<std::string, std::string> devices_connect(App& app, std::string_view device_id,
                                                        std::string_view name, std::string_view os,
                                                        std::string_view lan_ip);

}  // namespace qx::shell
