#pragma once

// Keeps the clipboards of the two machines of a session in step. The controlling side looks at
// its clipboard once per session round and delivers what changed; the controlled side runs a
// watcher thread that does the same on its own. Whichever side receives content writes it to
// its clipboard and marks it, so that its own pickup does not send it straight back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/settings.h"
#include "core/sha256.h"
#include "engine/clipboard/bulk_transfer.h"
#include "engine/clipboard/clipboard_markers.h"
#include "engine/session/session_action.h"
#include "net/io_error.h"
#include "net/message.h"
#include "platform/clipboard.h"
#include "platform/platform_error.h"

namespace qx::engine {

struct ClipboardTimings {
  // How often the controlled side's watcher looks at the clipboard.
  std::chrono::milliseconds watch_interval{500};
  // How long the bulk-transfer thread waits for a job before it looks at its stop flag.
  std::chrono::milliseconds bulk_wait{100};
  platform::ClipboardRetry retry;
};

// The clipboard side of one engine: the system clipboard, the echo markers that all of its
// sessions share, and where received files go.
struct ClipboardContext {
  ClipboardContext(std::shared_ptr<platform::ClipboardApi> api, std::filesystem::path log_folder,
                   std::filesystem::path received_files, ClipboardTimings times = {})
      : clipboard(std::move(api), times.retry),
        config_dir(std::move(log_folder)),
        receive_folder(std::move(received_files)),
        timings(times) {}

  platform::ClipboardAccess clipboard;
  ClipboardMarkers markers;
  const std::filesystem::path config_dir;  // for the log
  const std::filesystem::path receive_folder;
  const ClipboardTimings timings;
};

// Received text, written to the clipboard and marked as the peer's (see ClipboardMarkers).
std::expected<void, platform::PlatformError> apply_received_text(ClipboardContext& ctx,
                                                                 const std::string& text);

// Received PNG bytes, placed as the "PNG" format only, and marked.
void set_clipboard_image(ClipboardContext& ctx, std::span<const std::uint8_t> png);

// Received files, placed as a file list and marked. The files are in the receive folder
// whether or not the clipboard took them.
void put_received_files(ClipboardContext& ctx, std::span<const std::filesystem::path> paths);

// What a controlling session picked up from its clipboard and has yet to deliver.
struct ClipboardPickup {
  struct Image {
    core::Bytes png;
    core::Sha256Digest digest{};
  };
  std::uint32_t last_sequence = 0;
  EchoView echo;     // what this session let pass of the content received from peers
  std::string peer;  // the session key of the peer, for sending each local change once
  std::optional<std::string> pending_text;
  std::optional<Image> pending_image;
  std::optional<std::vector<std::string>> pending_files;
  std::optional<std::string> last_sent_text;
  std::optional<core::Sha256Digest> last_image_digest;  // of the last image handed over

  bool has_pending() const { return pending_text || pending_image || pending_files; }
};

// A pickup that starts from the clipboard as it is now: what is there is not sent.
ClipboardPickup start_clipboard_pickup(ClipboardContext& ctx, std::string peer = {});

// One look at the clipboard: after a change, the first kind present (files, then an image,
// then text) becomes pending, unless it is an echo, too large or what was last sent.
void poll_local_clipboard(ClipboardContext& ctx, ClipboardPickup& pickup);

// What delivery needs from the session: the text path (through the crossing decisions while
// control is on the peer, directly otherwise) and the bulk-transfer thread.
struct ClipboardDelivery {
  std::function<net::IoResult<void>(const net::Message&)> send_text;
  std::function<OfferResult(BulkJob job)> offer_job;
};

// Sends pending text and hands pending files and images to the bulk-transfer thread, each as
// its switch allows; what the switches hold back stays pending. An error ends the session.
net::IoResult<void> deliver_pending_clipboard(ClipboardPickup& pickup,
                                              const core::ClipboardSettings& switches,
                                              const ClipboardDelivery& delivery);

// The controlled side's watcher: every watch interval, after a change of the clipboard, sends
// files, then an image, then text, as the switches allow. Returns when stop is set or a send
// failed. `peer` is the controlling machine's session key.
void clipboard_watch_loop(ClipboardContext& ctx, MessageSender& send, const std::atomic<bool>& stop,
                          const core::ClipboardSettings& switches, std::string_view peer = {});

}  // namespace qx::engine
