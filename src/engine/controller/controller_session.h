#pragma once

// One live session of this machine as the controlling side: connect, prove the pair token,
// check that the peer can inject input, then forward the local keyboard and mouse through the
// crossing decisions while a heartbeat watches the connection.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.h"
#include "core/crossing_config.h"
#include "engine/controller/crossing.h"
#include "engine/controller/layout.h"
#include "engine/supervisor/engine_shared.h"
#include "net/io_error.h"
#include "platform/input_capture.h"

namespace qx::engine {

struct ControllerSessionArgs {
  std::string own_id;                // self_id of the settings
  std::optional<std::string> token;  // the pair token; required
  Layout layout;
  std::string address;  // "host:port": the peer, or the loopback end of a relay bridge
  core::CrossingConfig crossing;
  std::string target_id;
  std::string target_name;
  std::string label;  // the relay bridge's label; empty on the LAN route
  // An address found by healing that this attempt uses: stored in the peer's record once the
  // peer is reached.
  std::optional<std::string> healed_address;
  std::optional<std::string> record_token;  // finds the peer's record for the healed address
  std::optional<std::string> path;          // the relay bridge's path; absent on the LAN route
  // Set once the peer passed the injection probe.
  std::shared_ptr<std::atomic<bool>> reached = std::make_shared<std::atomic<bool>>(false);
};

// Runs the session until it ends. Success only when the local capture ended (its channel
// closed); every other end is an error whose text the connect loop logs and explains.
net::IoResult<void> run_controller_session(const ControllerSessionArgs& args, EngineShared& shared);

// Appends a batch's actions to the round's list. A MouseMove send right after another one is
// folded into it, so a burst of relative motion costs one message.
void append_actions(SessionActions& out, SessionActions more);

// "6s" for whole seconds, "1500ms" otherwise: limits as the session's texts name them.
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace qx::engine
