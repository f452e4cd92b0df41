#pragma once

// The Windows clipboard at the level of its system calls. The clipboard is opened without an
// owner window: content is always placed whole (never rendered on request), so no window has to
// answer for it, and no thread of ours has to pump messages for other programs that empty it.

#include <optional>
#include <string>

#include "core/bytes.h"
#include "platform/clipboard_api.h"

namespace qx::platform {

// Keeps nothing itself: the open clipboard belongs to the calling thread, so one object serves
// every thread of the process. Opening without a window does not keep out the other threads of
// the same process everywhere (Wine lets them all in), so the threads of this process also take
// turns among themselves: while one has the clipboard open, open() on another gives false as it
// does for another program. close() must follow a successful open() on the same thread.
class WindowsClipboard : public ClipboardApi {
 public:
  bool open() override;
  void close() override;
  bool empty() override;
  std::optional<core::Bytes> get(ClipboardFormat format) override;
  std::expected<void, PlatformError> set(ClipboardFormat format,
                                         std::span<const std::uint8_t> data) override;
  ClipboardFormat register_format(std::u16string_view name) override;
  std::uint32_t sequence_number() override;
  // The ANSI code page, as programs that write narrow file lists use it.
  std::string narrow_text(std::span<const std::uint8_t> bytes) override;
};

// A copy of a global memory block (an HGLOBAL); none for a null handle, an empty block or one
// that cannot be locked.
std::optional<core::Bytes> copy_global_memory(void* handle);

}  // namespace qx::platform
