#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/utf8.h"
#include "platform/platform_error.h"

namespace qx::platform {

// A clipboard format id. The standard ones carry their Windows values so that a Windows backend
// passes them through; others come from register_format.
using ClipboardFormat = std::uint32_t;
inline constexpr ClipboardFormat kFormatDib = 8;           // CF_DIB: BITMAPINFOHEADER and pixels
inline constexpr ClipboardFormat kFormatUnicodeText = 13;  // CF_UNICODETEXT: UTF-16LE, zero unit
inline constexpr ClipboardFormat kFormatFileList = 15;     // CF_HDROP: a DROPFILES block

// The system clipboard at the level of the Windows clipboard calls. Content is the bytes of a
// clipboard memory block, laid out as the format defines. Callers open the clipboard, do what
// they came for and close it again at once; other programs and threads wait meanwhile.
class ClipboardApi {
 public:
  virtual ~ClipboardApi() = default;

  // Takes the clipboard for the calling thread; false while someone else holds it.
  virtual bool open() = 0;
  virtual void close() = 0;
  // Drops every format (the clipboard must be open); false when the system refused.
  virtual bool empty() = 0;
  // A copy of the content in that format (the clipboard must be open); none when absent or
  // unreadable.
  virtual std::optional<core::Bytes> get(ClipboardFormat format) = 0;
  // Places content in that format (the clipboard must be open). Errors are Unsupported with
  // the step that failed: "GlobalAlloc failed", "GlobalLock failed", "SetClipboardData failed".
  virtual std::expected<void, PlatformError> set(ClipboardFormat format,
                                                 std::span<const std::uint8_t> data) = 0;
  // The id of a named format, the same for every call with that name; 0 when it cannot be had.
  virtual ClipboardFormat register_format(std::u16string_view name) = 0;
  // A number that changes whenever the clipboard's content changes; needs no open.
  virtual std::uint32_t sequence_number() = 0;
  // Text in the system's narrow code page (the names of a narrow file list) as UTF-8; where
  // that code page is UTF-8, invalid bytes become U+FFFD.
  virtual std::string narrow_text(std::span<const std::uint8_t> bytes) {
    return core::lossy_utf8(bytes);
  }
};

}  // namespace qx::platform
