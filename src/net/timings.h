#pragma once

#include <chrono>

namespace qx::net {

// Time limits of the peer transport. The defaults are the documented values; tests shrink
// them so that no test waits through a real time-out.
struct NetTimings {
  // Every peer connection's send time-out: a peer that stops reading cannot stall a sender.
  std::chrono::milliseconds send_timeout{5000};
  // How long the controlling side waits for the answer to its Auth frame.
  std::chrono::milliseconds auth_verdict{3000};
};

}  // namespace qx::net
