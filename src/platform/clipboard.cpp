/*
 * Implements the clipboard operations over ClipboardApi. Each one first obtains an OpenClipboard
 * from open_clipboard and keeps it in a local until it returns. The copy out of or into the
 * clipboard therefore happens while it is held, and the close follows on every return path.
 */
#include "platform/clipboard.h"

#include <thread>

#include "core/utf16.h"
#include "platform/dropfiles.h"
#include "platform/png_writer.h"

namespace qx::platform {
std::expected<OpenClipboard, PlatformError> open_clipboard(ClipboardAccess& access) {
  ClipboardApi& api = access.api();
  // Each failed open is followed by the pause, the last one included; with zero attempts the
  // result is the busy error at once.
  for (int attempt = 0; attempt < access.retry().attempts; ++attempt) {
    if (api.open()) return OpenClipboard(api);
    if (access.retry().pause.count() > 0) std::this_thread::sleep_for(access.retry().pause);
  }
  return std::unexpected(PlatformError::unsupported("OpenClipboard busy"));
}

std::expected<std::optional<std::string>, PlatformError> clipboard_text(ClipboardAccess& access) {
  auto open = open_clipboard(access);
  if (!open) return std::unexpected(open.error());
  auto data = access.api().get(kFormatUnicodeText);
  // A missing text format is a successful empty result, not an error.
  if (!data) return std::nullopt;
  // Text is cut at the first zero unit, so content holding "hi", a zero unit and leftover bytes
  // yields "hi".
  return core::utf16_to_utf8(core::until_zero_unit(core::utf16le_units(*data)));
}

std::expected<std::vector<std::string>, PlatformError> clipboard_files(ClipboardAccess& access) {
  auto open = open_clipboard(access);
  if (!open) return std::unexpected(open.error());
  ClipboardApi& api = access.api();
  auto data = api.get(kFormatFileList);
  if (!data) return std::vector<std::string>{};
  return dropfiles_paths(*data,
                         [&](std::span<const std::uint8_t> name) { return api.narrow_text(name); });
}

std::expected<std::optional<core::Bytes>, PlatformError> clipboard_image_png(
    ClipboardAccess& access) {
  auto open = open_clipboard(access);
  if (!open) return std::unexpected(open.error());
  ClipboardApi& api = access.api();
  // A registered "PNG" format is tried first; a failed registration (0) goes straight to the
  // bitmap.
  if (const ClipboardFormat png = register_png_format(access); png != 0) {
    if (auto bytes = api.get(png)) return std::move(*bytes);
  }
  auto dib = api.get(kFormatDib);
  if (!dib) return std::nullopt;
  return png_from_dib(*dib);
}

std::expected<void, PlatformError> replace_clipboard(ClipboardAccess& access,
                                                     ClipboardFormat format,
                                                     std::span<const std::uint8_t> data) {
  auto open = open_clipboard(access);
  if (!open) return std::unexpected(open.error());
  ClipboardApi& api = access.api();
  // If emptying fails, set is never attempted.
  if (!api.empty()) return std::unexpected(PlatformError::unsupported("EmptyClipboard failed"));
  return api.set(format, data);
}

std::expected<void, PlatformError> set_clipboard_text(ClipboardAccess& access,
                                                      std::string_view text) {
  std::u16string units = core::utf8_to_utf16(text);
  // The closing zero unit is part of the content: "ab" becomes the units a, b, 0, which is six
  // bytes.
  units.push_back(u'\0');
  return replace_clipboard(access, kFormatUnicodeText, core::utf16le_bytes(units));
}

ClipboardFormat register_png_format(ClipboardAccess& access) {
  // call_once makes concurrent callers wait for one registration and caches its result, 0
  // included, so a failed registration is not retried for this object.
  std::call_once(access.png_once_,
                 [&] { access.png_format_ = access.api().register_format(u"PNG"); });
  return access.png_format_;
}

}  // namespace qx::platform
