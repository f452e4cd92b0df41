#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard_api.h"

namespace qx::platform::fake {

// An in-memory clipboard with the system's rules: one holder at a time, content by format, a
// sequence number that moves with every change. Tests play the other programs of the desktop
// through put() and take(), and can make the clipboard busy or refuse writes.
class FakeClipboard : public ClipboardApi {
 public:
  bool open() override;
  void close() override;
  bool empty() override;
  std::optional<core::Bytes> get(ClipboardFormat format) override;
  std::expected<void, PlatformError> set(ClipboardFormat format,
                                         std::span<const std::uint8_t> data) override;
  ClipboardFormat register_format(std::u16string_view name) override;
  std::uint32_t sequence_number() override;

  // Another program copies: the content is replaced by these formats, as one change.
  void put(std::map<ClipboardFormat, core::Bytes> formats);
  void put_text(std::string_view text);
  void put_files(const std::vector<std::string>& paths);
  // What the clipboard holds in a format now, read without opening it.
  std::optional<core::Bytes> peek(ClipboardFormat format) const;
  std::optional<std::string> peek_text() const;

  // The next n opens fail, as while another program holds the clipboard.
  void hold_for_opens(int n);
  void fail_empty(bool on);
  void fail_set(std::optional<PlatformError> error);
  void fail_register(bool on);

  // How often the sequence number was asked for: a watcher that asked has taken its baseline.
  int sequence_reads() const;
  int opens() const;
  int closes() const;
  bool is_open() const;

 private:
  mutable std::mutex mu_;
  std::map<ClipboardFormat, core::Bytes> content_;
  std::map<std::u16string, ClipboardFormat> registered_;
  std::uint32_t sequence_ = 1;
  bool open_ = false;
  bool changed_while_open_ = false;
  int held_opens_ = 0;
  bool fail_empty_ = false;
  std::optional<PlatformError> fail_set_;
  bool fail_register_ = false;
  int sequence_reads_ = 0;
  int opens_ = 0;
  int closes_ = 0;
};

}  // namespace qx::platform::fake
