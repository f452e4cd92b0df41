/*
 * Picks up local clipboard changes and applies content received from the peer, with
 * ClipboardMarkers deciding what is an echo. A controller session calls start_clipboard_pickup
 * once, then each round calls poll_local_clipboard to fill the pickup and
 * deliver_pending_clipboard to send it. The controlled side runs clipboard_watch_loop, which reads
 * and sends in one pass. Both act only when the clipboard's sequence number moves, try files, then
 * an image, then text, and ask a ChangeClaim before sending, so one local change goes once per
 * peer.
 */
#include "engine/clipboard/clipboard_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "core/engine_log.h"
#include "core/path_text.h"
#include "engine/clipboard/transfer_limits.h"
#include "platform/dropfiles.h"

namespace qx::engine {
namespace {

void log(const ClipboardContext& ctx, std::string_view text) {
  core::append_engine_log(ctx.config_dir, text);
}

// Empty text is never sent, and text over kMaxClipboardTextBytes is skipped whole, not cut.
bool text_in_limits(const std::string& text) {
  return !text.empty() && text.size() <= kMaxClipboardTextBytes;
}

// Read failures count as no content of that kind: another program may hold the clipboard.
std::vector<std::string> read_files(ClipboardContext& ctx) {
  return platform::clipboard_files(ctx.clipboard).value_or(std::vector<std::string>{});
}

std::optional<core::Bytes> read_image(ClipboardContext& ctx) {
  return platform::clipboard_image_png(ctx.clipboard).value_or(std::nullopt);
}

std::optional<std::string> read_text(ClipboardContext& ctx) {
  return platform::clipboard_text(ctx.clipboard).value_or(std::nullopt);
}

// Sleeps for the interval, in short slices so that a stop is noticed soon; false once stopped.
bool wait_unless_stopped(const std::atomic<bool>& stop, std::chrono::milliseconds interval) {
  constexpr std::chrono::milliseconds kSlice{50};
  while (interval.count() > 0 && !stop.load()) {
    const auto step = std::min(interval, kSlice);
    std::this_thread::sleep_for(step);
    interval -= step;
  }
  return !stop.load();
}

// Whether this observer sends a local change: another session of this process with the same
// peer may have taken it already. Asked once per change, when there is something to send.
class ChangeClaim {
 public:
  ChangeClaim(ClipboardMarkers& markers, std::string_view peer, std::uint32_t sequence)
      : markers_(markers), peer_(peer), sequence_(sequence) {}
  // An empty peer has no other session to share the change with, so the claim is granted without
  // asking. Otherwise claim_change is called on the first use only and its answer is kept, so the
  // checks after a refused file claim get the same answer without claiming again.
  bool operator()() {
    if (peer_.empty()) return true;
    if (!asked_) {
      granted_ = markers_.claim_change(peer_, sequence_);
      asked_ = true;
    }
    return granted_;
  }

 private:
  ClipboardMarkers& markers_;
  std::string_view peer_;
  std::uint32_t sequence_;
  bool asked_ = false;
  bool granted_ = false;
};

// The first kind present after a change becomes pending, unless it is an echo, too large,
// what was last sent, or taken by another session.
void take_change(ClipboardContext& ctx, ClipboardPickup& pickup, ChangeClaim& claim) {
  // Files that are not an echo end the look whether the claim is granted or not; an echoed file
  // list falls through to the image.
  if (auto files = read_files(ctx);
      !files.empty() && !ctx.markers.files_are_echo(pickup.echo, files)) {
    if (claim()) pickup.pending_files = std::move(files);
    return;
  }
  if (auto png = read_image(ctx)) {
    const core::Sha256Digest digest = core::sha256_digest(*png);
    // The digest is compared with the last image handed over, so the same picture copied again is
    // not sent twice; a skipped image, whatever the reason, still keeps the text from being read.
    if (png->size() <= kMaxImageBytes && !ctx.markers.image_is_echo(pickup.echo, digest) &&
        pickup.last_image_digest != digest && claim()) {
      pickup.pending_image = ClipboardPickup::Image{std::move(*png), digest};
    }
    // The text of a clipboard that holds an image is the image's: it is not looked at.
    return;
  }
  if (auto text = read_text(ctx); text && text_in_limits(*text) &&
                                  !ctx.markers.text_is_echo(pickup.echo, *text) &&
                                  pickup.last_sent_text != *text && claim()) {
    pickup.pending_text = std::move(*text);
  }
}

}  // namespace

std::expected<void, platform::PlatformError> apply_received_text(ClipboardContext& ctx,
                                                                 const std::string& text) {
  // The reception is registered before the write, so the clipboard change the write causes can
  // already be matched as an echo; written then tells the markers whether the write landed.
  const std::uint64_t reception = ctx.markers.expect_received_text(text);
  auto written = platform::set_clipboard_text(ctx.clipboard, text);
  ctx.markers.written(reception, written.has_value());
  return written;
}

void set_clipboard_image(ClipboardContext& ctx, std::span<const std::uint8_t> png) {
  const platform::ClipboardFormat format = platform::register_png_format(ctx.clipboard);
  // A zero format means the PNG format could not be registered, so the image is neither marked nor
  // written.
  if (format == 0) return;
  const std::uint64_t reception = ctx.markers.expect_received_image(core::sha256_digest(png));
  const bool replaced = platform::replace_clipboard(ctx.clipboard, format, png).has_value();
  ctx.markers.written(reception, replaced);
  if (!replaced) return;
  log(ctx,
      fmt::format("clipboard image received: {} bytes applied to the local clipboard", png.size()));
}

void put_received_files(ClipboardContext& ctx, std::span<const std::filesystem::path> paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (const auto& path : paths)
    texts.push_back(core::path_text(path));
  // The markers are given the same path texts that the file list block is built from.
  const std::uint64_t reception = ctx.markers.expect_received_files(texts);
  ctx.markers.written(reception,
                      platform::replace_clipboard(ctx.clipboard, platform::kFormatFileList,
                                                  platform::dropfiles_block(texts))
                          .has_value());
  // This is logged whether or not the clipboard took the list, because the files are saved in the
  // receive folder either way.
  log(ctx, fmt::format("files received: {} file(s) saved to Downloads/Quorvex", paths.size()));
}

ClipboardPickup start_clipboard_pickup(ClipboardContext& ctx, std::string peer) {
  ClipboardPickup pickup;
  pickup.echo = ctx.markers.new_view();
  // Starting from the current sequence number makes whatever is on the clipboard now count as
  // already seen.
  pickup.last_sequence = ctx.clipboard.api().sequence_number();
  pickup.peer = std::move(peer);
  return pickup;
}

void poll_local_clipboard(ClipboardContext& ctx, ClipboardPickup& pickup) {
  const std::uint32_t sequence = ctx.clipboard.api().sequence_number();
  if (sequence == pickup.last_sequence) return;
  // last_sequence moves before the reads, so a change whose content is refused (echo, too large,
  // claimed elsewhere) is not looked at again.
  pickup.last_sequence = sequence;
  // The reception count is read before the clipboard is, and that earlier count is what looked
  // records afterwards.
  const std::uint64_t receptions = ctx.markers.receptions();
  ChangeClaim claim{ctx.markers, pickup.peer, sequence};
  take_change(ctx, pickup, claim);
  ClipboardMarkers::looked(pickup.echo, receptions);
}

net::IoResult<void> deliver_pending_clipboard(ClipboardPickup& pickup,
                                              const core::ClipboardSettings& switches,
                                              const ClipboardDelivery& delivery) {
  const auto unavailable = [] {
    return net::io_fail(net::IoKind::BrokenPipe, "bulk transfer thread unavailable");
  };
  // A failed text send returns at once, so files and images wait and the caller ends the session.
  // A kind whose switch is off stays pending, and has_pending keeps delivery running each round.
  if (pickup.pending_text && switches.sync_text) {
    if (auto sent = delivery.send_text(net::ClipboardText{*pickup.pending_text}); !sent) {
      return sent;
    }
    pickup.last_sent_text = std::exchange(pickup.pending_text, std::nullopt);
  }
  if (pickup.pending_files && switches.sync_files) {
    switch (delivery.offer_job(FilesJob{*pickup.pending_files})) {
      case OfferResult::Accepted:
        pickup.pending_files.reset();
        break;
      // A full queue keeps the files pending, and the next round offers them again.
      case OfferResult::Full:
        break;
      case OfferResult::Gone:
        return unavailable();
    }
  }
  if (pickup.pending_image && switches.sync_image) {
    switch (delivery.offer_job(ImageJob{pickup.pending_image->png})) {
      case OfferResult::Accepted:
        // The digest is recorded only once the job is accepted, so an image refused as Full is not
        // mistaken for one already sent.
        pickup.last_image_digest = pickup.pending_image->digest;
        pickup.pending_image.reset();
        break;
      case OfferResult::Full:
        break;
      case OfferResult::Gone:
        return unavailable();
    }
  }
  return {};
}

void clipboard_watch_loop(ClipboardContext& ctx, MessageSender& send, const std::atomic<bool>& stop,
                          const core::ClipboardSettings& switches, std::string_view peer) {
  // This starts the same way as a pickup: the clipboard's content at entry is not sent, and a stop
  // set before the first wait returns at once.
  EchoView echo = ctx.markers.new_view();
  std::uint32_t last_sequence = ctx.clipboard.api().sequence_number();
  std::optional<std::string> last_sent_text;
  std::optional<core::Sha256Digest> last_image_digest;
  if (stop.load()) return;
  while (wait_unless_stopped(stop, ctx.timings.watch_interval)) {
    const std::uint32_t sequence = ctx.clipboard.api().sequence_number();
    // With no change the loop goes back to waiting, which also checks the stop flag.
    if (sequence == last_sequence) continue;
    const std::uint64_t receptions = ctx.markers.receptions();
    ChangeClaim claim{ctx.markers, peer, sequence};

    bool done = false;
    if (switches.sync_files) {
      if (auto files = read_files(ctx);
          !files.empty() && !ctx.markers.files_are_echo(echo, files) && claim()) {
        // A failure of the list itself ends the watcher and logs what went unsent, citing the
        // session's end instead of the error when stop was set.
        auto sent = send_file_list(send, files);
        if (!sent) {
          log(ctx,
              files_not_sent_line("controller", sent.error().unsent,
                                  stop.load() ? "the session ended" : sent.error().error.text));
          return;
        }
        // The connection still stands: the peer discards a dropped file and keeps the others.
        for (const net::IoError& dropped : sent->dropped) {
          log(ctx, fmt::format("clipboard files not sent to controller: {}", dropped.text));
        }
        if (sent->files > 0) {
          log(ctx, fmt::format("clipboard files sent to controller: {}", sent->files));
        }
        // Example: a list with no file sent and none dropped leaves done false, so the image and
        // then the text are tried for the same change.
        done = sent->files > 0 || !sent->dropped.empty();
      }
    }
    if (!done && switches.sync_image) {
      if (auto png = read_image(ctx)) {
        const core::Sha256Digest digest = core::sha256_digest(*png);
        if (png->size() <= kMaxImageBytes && !ctx.markers.image_is_echo(echo, digest) &&
            last_image_digest != digest && claim()) {
          auto sent = send_image_blob(send, *png);
          // A failed send ends the watcher; any result other than Sent leaves done false, so the
          // text may still go.
          if (!sent) return;
          if (*sent == ImageSend::Sent) {
            log(ctx, "clipboard image sent to controller");
            last_image_digest = digest;
            done = true;
          }
        }
      }
    }
    if (!done && switches.sync_text) {
      if (auto text = read_text(ctx); text && text_in_limits(*text) &&
                                      !ctx.markers.text_is_echo(echo, *text) &&
                                      last_sent_text != *text && claim()) {
        // The text is recorded only after a successful send.
        if (!send.send(net::ClipboardText{*text})) return;
        last_sent_text = std::move(*text);
      }
    }
    ClipboardMarkers::looked(echo, receptions);
    // last_sequence is updated only after every step; a stop set during the sends returns before
    // it.
    if (stop.load()) return;
    last_sequence = sequence;
  }
}

}  // namespace qx::engine
