#pragma once

// The direct path of a relay bridge: the bytes of the local session are copied to and from a
// TCP connection to the peer that was found with the relay's help. Either side ending ends the
// other, so the session on top sees its connection close.

#include <chrono>

#include "engine/relay/relay_pump.h"
#include "net/socket.h"

namespace qx::engine {

// The thread body: serves the first connection to listener (closing the listener once it is
// accepted), copying from the direct connection to it while direct_pipe_outbound copies the
// other way. Ends when either side closes or fails, or stop is set.
void direct_pipe_inbound(net::TcpListener listener, net::Socket direct, StopFlag stop,
                         RelaySessionTimings timings);

// Local to direct; shuts the direct connection down when it ends.
void direct_pipe_outbound(net::Socket local, net::Socket direct, const StopFlag& stop);

}  // namespace qx::engine
