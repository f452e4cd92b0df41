#pragma once

// What a controlled session hands on to the parts of the engine that deal with pairing, the
// clipboard, files and images and the screen. Each is a function object in the engine context;
// one left empty means this machine does not offer that service, and the session says so in
// the log and goes on.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "engine/controlled/injector.h"
#include "engine/session/shared_socket.h"
#include "net/message.h"

namespace qx::engine {

struct InboundConnection;

// Per-session receiving state for files and images.
class TransferReceiver {
 public:
  virtual ~TransferReceiver() = default;
  // One of FileBatch, FileStart, FileChunk, FileEnd, ImageStart, ImageChunk, ImageEnd. Taken
  // whole, so that a chunk's data can be kept rather than copied.
  virtual void handle(net::Message message) = 0;
};

struct InboundHandlers {
  // A connection whose first frame is a LAN pairing request: the responder runs on the same
  // connection, and the session ends with it. peer_address is "ip:port".
  std::function<void(InboundConnection& connection, const std::string& peer_address,
                     net::PairRequest request)>
      pair_request;

  // Puts received clipboard text on the local clipboard (through the injector), marked as
  // the peer's so that no clipboard observer sends it back.
  ClipboardTextWriter set_clipboard_text;
  // The clipboard watcher's body: runs on a session thread until stop is set and sends local
  // clipboard changes through socket, as the switches allow. peer is the controlling
  // machine's session key.
  std::function<void(SharedSocketPtr socket, StopFlag stop, core::ClipboardSettings switches,
                     std::string peer)>
      clipboard_watcher;

  // The screen stream's body: sends frames of the local screen until stop is set, and writes
  // its lines through log (the session's, which keeps them in proportion).
  std::function<void(SharedSocketPtr socket, StopFlag stop,
                     const std::function<void(std::string_view text)>& log)>
      screen_stream;

  // Makes the receiving state of one session for files and images.
  std::function<std::unique_ptr<TransferReceiver>()> transfer_receiver;
};

}  // namespace qx::engine
