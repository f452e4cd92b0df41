#pragma once

// The account side of the running program: the bodies of the sign-in commands, the wiring of
// the account, device and code-pairing bodies into the command surface, and the presence
// heartbeat that setup starts beside the event loop.

#include <stop_token>

#include "engine/pairing/presence.h"
#include "shell/app.h"

namespace qx::shell {

// Adds the bodies of the account, device and code-pairing commands that the services do not
// give already (a test may give its own). Nothing when the program has no account side.
void install_account_bodies(App& app);

// Records a machine that was granted access to this one in the live settings and saves them;
// a grant that changes nothing writes nothing, and a failed save goes to the log (the record
// stays in the live copy). Does not restart the engine.
void apply_grants(App& app, const engine::GrantingDevice& device);

// The presence heartbeat over the live settings and this program's engine.
engine::PresenceSetup presence_setup(App& app);

// Starts the presence thread and the code-pair poll thread; both end when the application
// stops its background threads. Nothing when the program has no account side.
bool start_account_threads(App& app);

}  // namespace qx::shell
