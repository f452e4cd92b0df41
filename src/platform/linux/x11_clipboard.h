#pragma once

// The X11 stand-in for the Windows clipboard: the CLIPBOARD selection. Content another program
// owns is fetched when asked for (UTF-8 text, "text/uri-list" file lists, "image/png"); content
// placed here is owned by a hidden window of ours and handed to whoever asks for it, large
// content piece by piece. A change is noticed when the selection changes hands: from the
// server's owner events where it offers them, otherwise by asking for the owner and its time
// stamp now and then.

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard_api.h"

namespace qx::platform {

struct X11ClipboardTimings {
  // How often the selection's owner is looked at for a change made by another program, on a
  // server without owner events.
  std::chrono::milliseconds owner_poll{250};
  // How long another program may take to hand over its content.
  std::chrono::milliseconds transfer_limit{2000};
};

class X11Clipboard : public ClipboardApi {
 public:
  // `display` as XOpenDisplay takes it; empty means DISPLAY.
  static std::expected<std::unique_ptr<X11Clipboard>, std::string> connect(
      const std::string& display, X11ClipboardTimings timings = {});
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  bool open() override;
  void close() override;
  bool empty() override;
  std::optional<core::Bytes> get(ClipboardFormat format) override;
  std::expected<void, PlatformError> set(ClipboardFormat format,
                                         std::span<const std::uint8_t> data) override;
  ClipboardFormat register_format(std::u16string_view name) override;
  std::uint32_t sequence_number() override;

  struct State;

 private:
  explicit X11Clipboard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// File lists as X programs exchange them: one "file://" URI a line, bytes outside the
// unreserved set percent-encoded.
std::string uri_list_from_paths(std::span<const std::string> paths);
// The local paths of a "text/uri-list" (comment lines and other schemes skipped), decoded; a
// decoded name that is not UTF-8 has its invalid bytes replaced.
std::vector<std::string> paths_from_uri_list(std::string_view list);

}  // namespace qx::platform
