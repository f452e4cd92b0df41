/*
 * Renders discovery's peers and the engine's pending pairing request as JSON for the pages, and
 * passes the user's answer to that request back to the engine. Each query runs inside with() on
 * the discovery or engine slot of AppState, so the slot stays the same while it is read. An empty
 * slot gives "[]" for the peers, "null" for the request and false for an answer.
 */
#include "shell/peer_commands.h"

#include "core/json.h"
#include "core/os_kind.h"
#include "engine/pairing/lan_pairing.h"

namespace qx::shell {

std::string discovered_peers_json(const std::vector<net::DiscoveredPeer>& peers) {
  core::JsonValue::Array list;
  list.reserve(peers.size());
  for (const net::DiscoveredPeer& peer : peers) {
    // resolution is a two-element array, width first and then height.
    list.push_back(core::json_object({
        {"id", peer.id},
        {"name", peer.name},
        {"os", core::os_kind_text(peer.os)},
        {"ip", peer.ip},
        {"port", peer.port},
        {"resolution", core::JsonValue::Array{peer.width, peer.height}},
    }));
  }
  return core::to_pretty_json(core::JsonValue(std::move(list)));
}

std::string discover_peers(AppState& state) {
  return state.discovery.with([](const std::optional<net::DiscoveryService>& discovery) {
    if (!discovery) return std::string("[]");
    return discovered_peers_json(discovery->peers());
  });
}

std::string get_pair_request(AppState& state) {
  return state.engine.with([](const std::optional<engine::EngineHandle>& handle) {
    if (!handle || !handle->shared) return std::string("null");
    // pending holds its own shared_ptr, so the request stays alive while its fields are written
    // out even if the engine replaces it meanwhile.
    const std::shared_ptr<engine::PendingPairRequest> pending = handle->shared->pending_pair.get();
    if (!pending) return std::string("null");
    return core::to_pretty_json(core::json_object({{"name", pending->name},
                                                   {"id", pending->id},
                                                   {"addr", pending->addr},
                                                   {"number", pending->number}}));
  });
}

bool answer_pair_request(AppState& state, std::uint64_t number, bool accept) {
  return state.engine.with([&](const std::optional<engine::EngineHandle>& handle) {
    // False without an engine or its shared state; otherwise answer_pending_pair decides by the
    // number.
    return handle && handle->shared && engine::answer_pending_pair(*handle->shared, number, accept);
  });
}

}  // namespace qx::shell
