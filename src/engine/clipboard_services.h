#pragma once

// Clipboard sync and file transfer as the sessions of an engine reach them: the controlled
// session's text writer, echo marker, watcher and transfer receiver are set in the engine
// context here, all sharing one clipboard context.

#include <memory>

#include "engine/clipboard_sync.h"
#include "engine/file_receiver.h"
#include "engine/inbound_handlers.h"
#include "engine/session_action.h"
#include "engine/shared_socket.h"

namespace qx::engine {

struct EngineContext;

// The receiving state of one session: files and images go into the receive folder or memory,
// and what is complete goes onto the clipboard.
class ClipboardTransferReceiver : public TransferReceiver {
 public:
  explicit ClipboardTransferReceiver(std::shared_ptr<ClipboardContext> clipboard)
      : clipboard_(std::move(clipboard)), receiver_(clipboard_->receive_folder) {}
  void handle(const net::Message& message) override;

 private:
  std::shared_ptr<ClipboardContext> clipboard_;
  FileReceiver receiver_;
};

void install_clipboard_services(EngineContext& engine, std::shared_ptr<ClipboardContext> clipboard);

}  // namespace qx::engine
