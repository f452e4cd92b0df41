#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "net/io_error.h"
#include "net/message.h"

namespace qx::net {

// Largest body a frame may announce; a longer prefix is refused before any body byte is read.
inline constexpr std::uint32_t kMaxFrameBody = 1'048'576;
inline constexpr std::size_t kFrameHeader = 4;

// How a complete frame's body can be wrong.
enum class FrameErrorKind : std::uint8_t {
  Truncated,
  LengthMismatch,
  UnknownKind,
  UnknownButton,
  InvalidBool,
  InvalidUtf8,
};

struct FrameError {
  FrameErrorKind kind = FrameErrorKind::Truncated;
  std::uint8_t byte = 0;  // the offending byte of UnknownKind, UnknownButton and InvalidBool
  friend bool operator==(const FrameError&, const FrameError&) = default;
};

enum class WireErrorKind : std::uint8_t { Oversized, Protocol };

// What the frame decoder returns on failure.
struct WireError {
  WireErrorKind kind = WireErrorKind::Protocol;
  std::uint32_t announced = 0;  // Oversized: the refused body length
  FrameError frame{};           // Protocol: what was wrong with the body
  friend bool operator==(const WireError&, const WireError&) = default;
};

// Display texts, as logs and error details show them.
std::string to_string(const FrameError& e);
std::string to_string(const WireError& e);
// Debug forms: the variant name with its payload in parentheses ("Protocol(UnknownKind(30))").
std::string debug_string(const FrameError& e);
std::string debug_string(const WireError& e);

// A decoder failure as the I/O error that connections hand to their callers.
IoError wire_error_to_io(const WireError& e);

// Bytes received from a peer and not yet decoded. Consumed bytes are dropped from the
// front without moving the rest; the space is reclaimed when more room is needed.
class RecvBuffer {
 public:
  std::span<const std::uint8_t> data() const { return {bytes_.data() + head_, tail_ - head_}; }
  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }

  void append(std::span<const std::uint8_t> more);
  void consume(std::size_t n);
  // A writable tail of at least n bytes for a socket read; commit() then keeps what arrived.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n) { tail_ += n; }
  void clear() { head_ = tail_ = 0; }

 private:
  Bytes bytes_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

// Body length of the message's frame, the kind byte included.
std::size_t body_size(const Message& m);
// The whole frame, length prefix included: 4 + body_size(m) bytes. Does not check the
// size limit: senders keep their frames under it.
Bytes encode_frame(const Message& m);
// The same frame written into a caller's buffer (its contents are replaced), so that hot
// senders reuse one allocation.
void encode_frame_into(const Message& m, Bytes& out);
// For the chunk kinds, whose frames end in their data: every byte of the frame before the data
// goes into out and the data is returned, so that a sender can pass both to one gathered write
// without copying the chunk. Any other message is encoded whole into out and nothing is
// returned.
std::span<const std::uint8_t> encode_frame_head_into(const Message& m, Bytes& out);

// Looks at the front of the buffer and takes at most one frame off it:
// - no complete frame yet: nullopt, the buffer untouched;
// - a frame: its message, or a Protocol error; either way exactly that frame is consumed;
// - an announced length over the limit: Oversized, the buffer untouched (the stream is
//   beyond repair, and calling again gives the same error).
std::expected<std::optional<Message>, WireError> decode_frame(RecvBuffer& buf);

// Decodes one complete body (kind byte and fields), as found inside a frame.
std::expected<Message, FrameError> decode_body(std::span<const std::uint8_t> body);

}  // namespace qx::net
