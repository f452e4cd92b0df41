#pragma once

// The clipboard operations of the engine: reading text, file lists and images, writing
// content, all through ClipboardApi. Each operation opens the clipboard, retrying briefly while
// another program or thread holds it, and closes it before it returns.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "platform/clipboard_api.h"
#include "platform/platform_error.h"

namespace qx::platform {

// How opening waits for a clipboard that someone else holds: about 150 ms in all, long enough
// for another program's copy to finish.
struct ClipboardRetry {
  int attempts = 10;
  std::chrono::milliseconds pause{15};
};

// The clipboard as the engine reaches it: the system calls, the retry policy and the "PNG"
// format, registered once for as long as this object lives.
class ClipboardAccess {
 public:
  explicit ClipboardAccess(std::shared_ptr<ClipboardApi> api, ClipboardRetry retry = {})
      : api_(std::move(api)), retry_(retry) {}
  ClipboardAccess(const ClipboardAccess&) = delete;
  ClipboardAccess& operator=(const ClipboardAccess&) = delete;

  ClipboardApi& api() const { return *api_; }
  const ClipboardRetry& retry() const { return retry_; }

 private:
  friend ClipboardFormat register_png_format(ClipboardAccess& access);

  std::shared_ptr<ClipboardApi> api_;
  ClipboardRetry retry_;
  std::once_flag png_once_;
  ClipboardFormat png_format_ = 0;
};

// The clipboard held open by this thread; closed when dropped.
class OpenClipboard {
 public:
  explicit OpenClipboard(ClipboardApi& api) : api_(&api) {}
  OpenClipboard(OpenClipboard&& other) noexcept : api_(std::exchange(other.api_, nullptr)) {}
  OpenClipboard& operator=(OpenClipboard&&) = delete;
  OpenClipboard(const OpenClipboard&) = delete;
  OpenClipboard& operator=(const OpenClipboard&) = delete;
  ~OpenClipboard() {
    if (api_ != nullptr) api_->close();
  }

 private:
  ClipboardApi* api_;
};

// Fails with Unsupported "OpenClipboard busy" when every attempt found the clipboard taken.
std::expected<OpenClipboard, PlatformError> open_clipboard(ClipboardAccess& access);

// The Unicode text on the clipboard, up to its first zero character; none when there is none.
std::expected<std::optional<std::string>, PlatformError> clipboard_text(ClipboardAccess& access);

// The paths of the file list on the clipboard, in its order; empty when there is none.
std::expected<std::vector<std::string>, PlatformError> clipboard_files(ClipboardAccess& access);

// The image on the clipboard as PNG: "PNG" content as it stands (unchecked), else the bitmap
// converted; none when there is no image of a usable kind.
std::expected<std::optional<core::Bytes>, PlatformError> clipboard_image_png(
    ClipboardAccess& access);

// Replaces the clipboard's content with the text (an empty text leaves an empty Unicode text).
std::expected<void, PlatformError> set_clipboard_text(ClipboardAccess& access,
                                                      std::string_view text);

// Replaces the clipboard's content with data in one format.
std::expected<void, PlatformError> replace_clipboard(ClipboardAccess& access,
                                                     ClipboardFormat format,
                                                     std::span<const std::uint8_t> data);

// The id of the "PNG" format, asked for once; 0 when registration failed.
ClipboardFormat register_png_format(ClipboardAccess& access);

}  // namespace qx::platform
