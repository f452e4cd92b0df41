#pragma once

// The parts that clipboard sync and file transfer add to a controller session. The session runs its
// own steps (input, heartbeat) and calls these at fixed points of each round; an engine without
// them runs the session with the empty defaults.

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/controller/crossing.h"
#include "net/io_error.h"
#include "net/message.h"

namespace qx::engine {

// Sends whole messages on the session connection under the session's write lock.
class SessionWriter;

// What one round offers the add-ons.
struct SessionRound {
  CrossingState& crossing;
  // Sends a message directly under the write lock.
  SessionWriter& writer;
  // Sends a message the way captured input goes: through the crossing decisions while control
  // is on the peer (so that, for example, clipboard text obeys the text switch), directly
  // otherwise.
  std::function<net::IoResult<void>(const net::Message&)> route;
  // Messages sent on behalf of local or viewer input.
  std::uint64_t& forwarded;
};

class SessionAddons {
 public:
  virtual ~SessionAddons() = default;
  // Set once background work of the session (a file or image transfer) failed; the session
  // then ends.
  virtual bool failed() const { return false; }
  // Once per round, after the heartbeat: clipboard changes. An error ends the session with it.
  virtual net::IoResult<void> round(SessionRound& /*round*/) { return {}; }
  // At teardown, before the connection is shut down: background work stops sending, so that a
  // send cut off by the shutdown counts as stopped, not as failed.
  virtual void request_stop() {}
  // At teardown, after the connection was shut down: stop background work and wait for it.
  virtual void stop() {}
};

}  // namespace qx::engine
