#pragma once

// Clipboard sync and file transfer as the sessions of an engine reach them: the text writer,
// echo marker, watcher and transfer receiver of the controlled side, the clipboard steps and
// bulk-transfer thread of a controller session, all sharing one clipboard context.

#include <memory>

#include "engine/clipboard/clipboard_sync.h"
#include "engine/clipboard/file_receiver.h"
#include "engine/controlled/inbound_handlers.h"
#include "engine/controller/session_addons.h"
#include "engine/session/session_writer.h"

namespace qx::engine {

struct EngineContext;

// The receiving state of one session: files and images go into the receive folder or memory,
// and what is complete goes onto the clipboard. Files that the session's end leaves unfinished
// are named in the log ("files not received: ...").
class ClipboardTransferReceiver : public TransferReceiver {
 public:
  explicit ClipboardTransferReceiver(std::shared_ptr<ClipboardContext> clipboard)
      : clipboard_(std::move(clipboard)), receiver_(clipboard_->receive_folder) {}
  ~ClipboardTransferReceiver() override;
  ClipboardTransferReceiver(const ClipboardTransferReceiver&) = delete;
  ClipboardTransferReceiver& operator=(const ClipboardTransferReceiver&) = delete;
  void handle(net::Message message) override;

 private:
  std::shared_ptr<ClipboardContext> clipboard_;
  FileReceiver receiver_;
};

// A controller session's part: each round it picks up clipboard changes and delivers them, text
// on the session's input path, files and images through its bulk-transfer thread, which sends
// on bulk_send (the session writer's bulk side, which gives way to input).
class ClipboardSessionAddons : public SessionAddons {
 public:
  ClipboardSessionAddons(std::shared_ptr<ClipboardContext> clipboard, MessageSender& bulk_send);
  bool failed() const override { return bulk_.failed(); }
  net::IoResult<void> round(SessionRound& round) override;
  void request_stop() override { bulk_.request_stop(); }
  void stop() override { bulk_.stop(); }

 private:
  std::shared_ptr<ClipboardContext> clipboard_;
  ClipboardPickup pickup_;
  BulkTransfer bulk_;
};

void install_clipboard_services(EngineContext& engine, std::shared_ptr<ClipboardContext> clipboard);

}  // namespace qx::engine
