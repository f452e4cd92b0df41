#pragma once

// How the program fills its engine's context, the same on every platform once the platform's
// backends are open.

#include <memory>

#include "account/account_context.h"
#include "core/local_machine.h"
#include "engine/supervisor/engine_context.h"
#include "platform/input_capture.h"

namespace qx::shell {

// The controlling side: the attempt loop with this computer's keyboard and mouse, its own
// machine record, and the account's device list for finding a paired machine that moved.
void install_controller(engine::EngineContext& engine, account::AccountContext& account,
                        std::shared_ptr<platform::InputCapture> capture, core::LocalMachine local);

// Relay sessions: the account asks for their tokens; an engine with grants answers its peer
// through the relay, and a peer recorded with the relay path is reached through a bridge.
void install_relay(engine::EngineContext& engine, account::AccountContext& account);

}  // namespace qx::shell
