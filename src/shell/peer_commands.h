#pragma once

// The machines heard on the LAN, and the LAN pairing request that waits for the local user.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/pairing/consent_peer.h"
#include "net/discovery.h"
#include "shell/app_state.h"

namespace qx::shell {

// The pretty JSON array of the pages: id, name, os, ip, port, resolution [w, h].
std::string discovered_peers_json(const std::vector<net::DiscoveredPeer>& peers);

// The peers of the running discovery; "[]" when discovery is off.
std::string discover_peers(AppState& state);

// {"name","id","addr","number"} of the pending request, or "null" without an engine or request.
// The number is what an answer names the request by.
std::string get_pair_request(AppState& state);

// Gives the request numbered `number` the user's answer; false when it no longer waits for one
// (it ended, or another request holds the slot now), which is then left as it was.
bool answer_pair_request(AppState& state, std::uint64_t number, bool accept);

}  // namespace qx::shell
