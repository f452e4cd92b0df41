#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/supervisor/engine_timings.h"

namespace qx::engine {

// Makes sure that the peer at address ("host:port") accepts the granted token, retrying while
// the grant travels through the account service to the peer. Gives up with the caller's
// connect-failure text when the peer was never reachable, or with a sentence naming the last
// refusal once the peer kept refusing. The connection is closed as soon as the peer accepted.
std::expected<void, std::string> connect_with_grant(std::string_view address,
                                                    std::string_view token,
                                                    std::string_view connect_failure_text,
                                                    const EngineTimings& timings = {});

// The user's reason for a failed Auth: no verdict, or the refusal by its reason code.
std::string grant_refusal_reason(bool is_rejection, std::string_view error_text);

}  // namespace qx::engine
