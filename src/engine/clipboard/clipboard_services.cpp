/*
 * Wires the clipboard code into an engine. install_clipboard_services puts handlers on the
 * controlled side's inbound table and a session factory on the controller. Each lambda holds its
 * own copy of the shared ClipboardContext, so the context lives as long as any handler does.
 */
#include "engine/clipboard/clipboard_services.h"

#include <fmt/format.h>

#include "core/engine_log.h"
#include "engine/supervisor/engine_context.h"

namespace qx::engine {

// This runs before receiver_ is destroyed, so abandon here still finds the unfinished files, and
// the FileReceiver destructor's own abandon then finds nothing. Example: one open file x.txt in a
// batch of 3 with one start seen logs "x.txt and 2 more of the batch"; with no file open it logs
// "2 more of the batch".
ClipboardTransferReceiver::~ClipboardTransferReceiver() {
  const PendingFiles pending = receiver_.abandon();
  if (pending.empty()) return;
  // The names came from the peer: each is cut to a log excerpt.
  std::string names;
  for (const std::string& name : pending.names) {
    if (!names.empty()) names += ", ";
    names += core::log_excerpt(name);
  }
  if (pending.not_begun > 0) {
    names += fmt::format("{}{} more of the batch", names.empty() ? "" : " and ", pending.not_begun);
  }
  core::append_engine_log(
      clipboard_->config_dir,
      fmt::format("files not received: {} (the session ended before they were complete); the "
                  "sender must copy them again",
                  names));
}

void ClipboardTransferReceiver::handle(net::Message message) {
  // Files come back only when a batch, or an unbatched file, completes, and an image only when its
  // digest matched; otherwise both are empty and the clipboard is left as it is.
  TransferResult done = receiver_.handle(std::move(message));
  if (!done.files.empty()) put_received_files(*clipboard_, done.files);
  if (!done.image.empty()) set_clipboard_image(*clipboard_, done.image);
}

// pickup_ is built from *clipboard_, which works only because clipboard_ is declared before it;
// the pickup starts without a peer, and the first round supplies one.
ClipboardSessionAddons::ClipboardSessionAddons(std::shared_ptr<ClipboardContext> clipboard,
                                               MessageSender& bulk_send)
    : clipboard_(std::move(clipboard)),
      pickup_(start_clipboard_pickup(*clipboard_)),
      bulk_(bulk_send, clipboard_->config_dir, clipboard_->timings.bulk_wait) {}

net::IoResult<void> ClipboardSessionAddons::round(SessionRound& round) {
  if (pickup_.peer.empty()) pickup_.peer = round.crossing.peer_id;
  poll_local_clipboard(*clipboard_, pickup_);
  if (!pickup_.has_pending()) return {};
  const core::CrossingConfig& config = round.crossing.config;
  core::ClipboardSettings switches;
  switches.sync_text = config.sync_text;
  switches.sync_files = config.sync_files;
  switches.sync_image = config.sync_image;
  // Text goes out on round.route; files and images are offered to bulk_, and a Full answer leaves
  // them pending for a later round.
  return deliver_pending_clipboard(pickup_, switches, {round.route, [this](BulkJob job) {
                                                         return bulk_.offer(std::move(job));
                                                       }});
}

void install_clipboard_services(EngineContext& engine,
                                std::shared_ptr<ClipboardContext> clipboard) {
  InboundHandlers& inbound = engine.inbound;
  inbound.set_clipboard_text = [clipboard](const std::string& text) -> InjectResult {
    return apply_received_text(*clipboard, text);
  };
  inbound.clipboard_watcher = [clipboard](SharedSocketPtr socket, StopFlag stop,
                                          core::ClipboardSettings switches, std::string peer) {
    SharedSocketSender sender(std::move(socket));
    clipboard_watch_loop(*clipboard, sender, *stop, switches, peer);
  };
  inbound.transfer_receiver = [clipboard]() -> std::unique_ptr<TransferReceiver> {
    return std::make_unique<ClipboardTransferReceiver>(clipboard);
  };
  engine.controller.session_addons =
      [clipboard](SessionWriter& writer) -> std::unique_ptr<SessionAddons> {
    return std::make_unique<ClipboardSessionAddons>(clipboard, writer.bulk());
  };
}

}  // namespace qx::engine
