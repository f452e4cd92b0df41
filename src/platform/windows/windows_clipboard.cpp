/*
 * Wraps the clipboard system calls behind ClipboardApi. open takes a process-wide mutex before
 * OpenClipboard, so only one thread of this process holds the clipboard at a time, and close gives
 * up both. get copies out the block that GetClipboardData names. set allocates a movable block,
 * fills it under a lock guard and hands it to the clipboard; GlobalBlock frees it if any step
 * fails. empty, get and set are meant to run between an open that returned true and a close on the
 * same thread, since a std::mutex must be unlocked by the thread that locked it.
 */
#include "platform/windows/windows_clipboard.h"

#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "core/windows_support.h"

namespace qx::platform {
namespace {

// A movable global block that is freed unless the clipboard took it.
class GlobalBlock {
 public:
  explicit GlobalBlock(HGLOBAL handle) : handle_(handle) {}
  GlobalBlock(const GlobalBlock&) = delete;
  GlobalBlock& operator=(const GlobalBlock&) = delete;
  ~GlobalBlock() {
    // Frees only a block still owned: after release() the handle is null, so a block the clipboard
    // took is never freed here.
    if (handle_ != nullptr) ::GlobalFree(handle_);
  }

  HGLOBAL get() const { return handle_; }
  HGLOBAL release() { return std::exchange(handle_, nullptr); }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HGLOBAL handle_;
};

// The address of a locked block, unlocked when dropped.
class GlobalLockGuard {
 public:
  // data_ is null when GlobalLock fails; the destructor then skips GlobalUnlock, since no lock was
  // taken.
  explicit GlobalLockGuard(HGLOBAL handle) : handle_(handle), data_(::GlobalLock(handle)) {}
  GlobalLockGuard(const GlobalLockGuard&) = delete;
  GlobalLockGuard& operator=(const GlobalLockGuard&) = delete;
  ~GlobalLockGuard() {
    if (data_ != nullptr) ::GlobalUnlock(handle_);
  }

  void* data() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  HGLOBAL handle_;
  void* data_;
};

// Whether a thread of this process has the clipboard open.
std::mutex& process_turn() {
  // A function-local static, made on first use and shared by every WindowsClipboard object in the
  // process.
  static std::mutex turn;
  return turn;
}

}  // namespace

std::optional<core::Bytes> copy_global_memory(void* handle) {
  if (handle == nullptr) return std::nullopt;
  const SIZE_T size = ::GlobalSize(handle);
  if (size == 0) return std::nullopt;
  // The whole block is copied, as many bytes as GlobalSize reports.
  const GlobalLockGuard lock(handle);
  if (!lock) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(lock.data());
  return core::Bytes(bytes, bytes + size);
}

bool WindowsClipboard::open() {
  // try_lock, not lock: a turn held by another thread gives false at once instead of waiting, as a
  // clipboard held by another program does.
  if (!process_turn().try_lock()) return false;
  if (::OpenClipboard(nullptr) == FALSE) {
    // The turn is given back here because a caller that got false will not call close().
    process_turn().unlock();
    return false;
  }
  return true;
}

void WindowsClipboard::close() {
  ::CloseClipboard();
  process_turn().unlock();
}

bool WindowsClipboard::empty() {
  return ::EmptyClipboard() != FALSE;
}

std::optional<core::Bytes> WindowsClipboard::get(ClipboardFormat format) {
  return copy_global_memory(::GetClipboardData(format));
}

std::expected<void, PlatformError> WindowsClipboard::set(ClipboardFormat format,
                                                         std::span<const std::uint8_t> data) {
  GlobalBlock block(::GlobalAlloc(GMEM_MOVEABLE, data.size()));
  if (!block) return std::unexpected(PlatformError::unsupported("GlobalAlloc failed"));
  {
    const GlobalLockGuard lock(block.get());
    if (!lock) return std::unexpected(PlatformError::unsupported("GlobalLock failed"));
    // An empty span may have a null data(), so memcpy is skipped for it.
    if (!data.empty()) std::memcpy(lock.data(), data.data(), data.size());
  }
  // On failure the block is still owned, so GlobalBlock frees it on return.
  if (::SetClipboardData(format, block.get()) == nullptr) {
    return std::unexpected(PlatformError::unsupported("SetClipboardData failed"));
  }
  // The clipboard frees it when its content is replaced.
  block.release();
  return {};
}

ClipboardFormat WindowsClipboard::register_format(std::u16string_view name) {
  // Each char16_t becomes one wchar_t, a 16-bit unit on Windows, so UTF-16 passes unchanged.
  const std::wstring wide(name.begin(), name.end());
  return ::RegisterClipboardFormatW(wide.c_str());
}

std::uint32_t WindowsClipboard::sequence_number() {
  return ::GetClipboardSequenceNumber();
}

std::string WindowsClipboard::narrow_text(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  const auto size = static_cast<int>(bytes.size());
  // The first call only measures; for the 3 bytes "abc" it gives 3 units, and the second call
  // fills them.
  const int units = ::MultiByteToWideChar(CP_ACP, 0, text, size, nullptr, 0);
  if (units <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text, size, wide.data(), units);
  return core::win::narrow(wide);
}

}  // namespace qx::platform
