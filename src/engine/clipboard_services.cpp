#include "engine/clipboard_services.h"

#include "engine/engine_context.h"

namespace qx::engine {

void ClipboardTransferReceiver::handle(const net::Message& message) {
  TransferResult done = receiver_.handle(message);
  if (!done.files.empty()) put_received_files(*clipboard_, done.files);
  if (!done.image.empty()) set_clipboard_image(*clipboard_, done.image);
}

void install_clipboard_services(EngineContext& engine,
                                std::shared_ptr<ClipboardContext> clipboard) {
  InboundHandlers& inbound = engine.inbound;
  inbound.set_clipboard_text = [clipboard](const std::string& text) -> InjectResult {
    return platform::set_clipboard_text(clipboard->clipboard, text);
  };
  inbound.remember_received_text = [clipboard](const std::string& text) {
    clipboard->markers.remember_received_text(text);
  };
  inbound.clipboard_watcher = [clipboard](SharedSocketPtr socket, StopFlag stop,
                                          core::ClipboardSettings switches) {
    SharedSocketSender sender(std::move(socket));
    clipboard_watch_loop(*clipboard, sender, *stop, switches);
  };
  inbound.transfer_receiver = [clipboard]() -> std::unique_ptr<TransferReceiver> {
    return std::make_unique<ClipboardTransferReceiver>(clipboard);
  };
}

}  // namespace qx::engine
