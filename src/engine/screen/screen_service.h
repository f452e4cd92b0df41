#pragma once

// The screen viewer's parts as an engine context plugs them in.

#include <functional>
#include <memory>

#include "engine/session/shared_socket.h"
#include "engine/supervisor/engine_context.h"
#include "platform/screen_capture.h"

namespace qx::engine {

// Opens a capture of this machine's screen for one stream.
using OpenScreenCapture = std::function<std::unique_ptr<platform::ScreenCapture>()>;

// Makes the controlled sessions of `ctx` stream this machine's screen when their peer asks.
// Each stream opens a capture of its own, so a stream that is still finishing its last round
// never shares one with the next.
void install_screen_stream(EngineContext& ctx, OpenScreenCapture open_capture);

}  // namespace qx::engine
