#pragma once

// The controlled side of relay sessions: for the peer of the newest grant, keep a relay
// connection open, wait until that peer comes to the relay, and carry its session, sealed end to
// end, into this machine's own listener, where it is handled like any LAN session.

#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>

#include "engine/relay/relay_env.h"
#include "engine/relay/relay_pump.h"

namespace qx::engine {

struct EngineShared;

inline constexpr std::string_view kGrantDigestFormatText = "预授权记录里的摘要格式不对";
inline constexpr std::string_view kRelayConnectionLostText = "中继连接已断开，重新连接";

// The thread body; returns soon after the engine's stop flag is set. Failed cycles are logged
// and retried after the back-off of env.timings.
void run_relay_responder(EngineShared& shared, const RelayEnv& env);

// The engine worker: run_relay_responder with the relay environment of the engine's context.
void relay_responder_worker(std::shared_ptr<EngineShared> shared);

// Sets pump_stop once the engine's stop flag is set, looking every poll; ends early when
// session_over is set, so that it never outlives the session it guards.
void responder_stop_watch(const EngineShared& shared, const StopFlag& pump_stop,
                          const std::atomic<bool>& session_over, std::chrono::milliseconds poll);

}  // namespace qx::engine
