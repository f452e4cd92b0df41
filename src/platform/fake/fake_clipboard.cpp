/*
 * Keeps clipboard content as a map from format to bytes, all behind one mutex, and follows the
 * system's open/close discipline. The calls get, set and empty work only between open() and
 * close(). close() advances the sequence number once, and only if something changed while the
 * clipboard was open. The test-side put() replaces the whole content and advances the sequence at
 * once, and peek() reads, without either one opening the clipboard. Failure switches let a test
 * make opens, empty, set or register fail, and counters show how the code under test used the
 * clipboard.
 */
#include "platform/fake/fake_clipboard.h"

#include "core/utf16.h"
#include "platform/dropfiles.h"

namespace qx::platform::fake {
namespace {

// Registered formats get ids from this range, as on Windows.
constexpr ClipboardFormat kFirstRegistered = 0xc000;

// Converts to UTF-16, appends one zero unit as the text format's terminator, then lays the units
// out little-endian: "hi" gives three units, so six bytes 68 00 69 00 00 00.
core::Bytes utf16_bytes(std::string_view text) {
  std::u16string units = core::utf8_to_utf16(text);
  units.push_back(u'\0');
  return core::utf16le_bytes(units);
}

}  // namespace

bool FakeClipboard::open() {
  std::lock_guard lock(mu_);
  // A second open fails whoever asks, as does an open while held. Every failing open uses up one
  // held open, so hold_for_opens(2) makes exactly the next two failing opens count down to zero.
  if (open_ || held_opens_ > 0) {
    if (held_opens_ > 0) --held_opens_;
    return false;
  }
  open_ = true;
  // Cleared on each successful open so that close() only counts changes made in this session.
  changed_while_open_ = false;
  ++opens_;
  return true;
}

void FakeClipboard::close() {
  std::lock_guard lock(mu_);
  if (!open_) return;
  open_ = false;
  ++closes_;
  // Several sets in one session advance the sequence by one, not once per set.
  if (changed_while_open_) ++sequence_;
}

bool FakeClipboard::empty() {
  std::lock_guard lock(mu_);
  // Without an open clipboard, or while told to fail, the content is left untouched.
  if (!open_ || fail_empty_) return false;
  content_.clear();
  changed_while_open_ = true;
  return true;
}

std::optional<core::Bytes> FakeClipboard::get(ClipboardFormat format) {
  std::lock_guard lock(mu_);
  if (!open_) return std::nullopt;
  auto it = content_.find(format);
  // A format present with zero bytes reads as absent here, though peek() still returns it.
  if (it == content_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::expected<void, PlatformError> FakeClipboard::set(ClipboardFormat format,
                                                      std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if (fail_set_) return std::unexpected(*fail_set_);
  if (!open_) return std::unexpected(PlatformError::unsupported("SetClipboardData failed"));
  // Only this format is replaced; other formats stay, unlike put(), which replaces them all.
  content_[format] = core::Bytes(data.begin(), data.end());
  changed_while_open_ = true;
  return {};
}

ClipboardFormat FakeClipboard::register_format(std::u16string_view name) {
  std::lock_guard lock(mu_);
  // Zero is the failure answer, and no id is used up by a refused registration.
  if (fail_register_) return 0;
  // The same name always gets the same id. A new name gets the next id by count: the first name is
  // 0xc000, a second 0xc001, and the first name again 0xc000.
  auto [it, inserted] = registered_.try_emplace(
      std::u16string(name), kFirstRegistered + static_cast<ClipboardFormat>(registered_.size()));
  return it->second;
}

std::uint32_t FakeClipboard::sequence_number() {
  std::lock_guard lock(mu_);
  ++sequence_reads_;
  return sequence_;
}

void FakeClipboard::put(std::map<ClipboardFormat, core::Bytes> formats) {
  std::lock_guard lock(mu_);
  // Works whether or not the code under test has the clipboard open, and counts as one change.
  content_ = std::move(formats);
  ++sequence_;
}

void FakeClipboard::put_text(std::string_view text) {
  put({{kFormatUnicodeText, utf16_bytes(text)}});
}

void FakeClipboard::put_files(const std::vector<std::string>& paths) {
  put({{kFormatFileList, dropfiles_block(paths)}});
}

std::optional<core::Bytes> FakeClipboard::peek(ClipboardFormat format) const {
  std::lock_guard lock(mu_);
  auto it = content_.find(format);
  if (it == content_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeClipboard::peek_text() const {
  auto bytes = peek(kFormatUnicodeText);
  if (!bytes) return std::nullopt;
  // Decodes only up to the first zero unit, so the terminator added by utf16_bytes is not part of
  // the text.
  return core::utf16_to_utf8(core::until_zero_unit(core::utf16le_units(*bytes)));
}

void FakeClipboard::hold_for_opens(int n) {
  std::lock_guard lock(mu_);
  // Replaces any remaining count rather than adding to it.
  held_opens_ = n;
}

void FakeClipboard::fail_empty(bool on) {
  std::lock_guard lock(mu_);
  fail_empty_ = on;
}

void FakeClipboard::fail_set(std::optional<PlatformError> error) {
  std::lock_guard lock(mu_);
  fail_set_ = std::move(error);
}

void FakeClipboard::fail_register(bool on) {
  std::lock_guard lock(mu_);
  fail_register_ = on;
}

int FakeClipboard::sequence_reads() const {
  std::lock_guard lock(mu_);
  return sequence_reads_;
}

int FakeClipboard::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

int FakeClipboard::closes() const {
  std::lock_guard lock(mu_);
  return closes_;
}

bool FakeClipboard::is_open() const {
  std::lock_guard lock(mu_);
  return open_;
}

}  // namespace qx::platform::fake
