#pragma once

// The screen viewer's parts as an engine context plugs them in.

#include <functional>
#include <memory>

#include "engine/engine_context.h"
#include "engine/session_action.h"
#include "engine/shared_socket.h"
#include "platform/screen_capture.h"

namespace qx::engine {

// Opens a capture of this machine's screen for one stream.
using OpenScreenCapture = std::function<std::unique_ptr<platform::ScreenCapture>()>;

// Sends on a controlled session's shared socket, taking its lock for each message alone, so
// that the session's and the clipboard watcher's messages may come between the chunks of a
// frame. Unlike send_locked it gives the error: the stream ends on a failed send.
class SharedSocketSender : public MessageSender {
 public:
  explicit SharedSocketSender(SharedSocketPtr socket) : socket_(std::move(socket)) {}
  net::IoResult<void> send(const net::Message& message) override;

 private:
  SharedSocketPtr socket_;
};

// Makes the controlled sessions of `ctx` stream this machine's screen when their peer asks.
// Each stream opens a capture of its own, so a stream that is still finishing its last round
// never shares one with the next.
void install_screen_stream(EngineContext& ctx, OpenScreenCapture open_capture);

}  // namespace qx::engine
