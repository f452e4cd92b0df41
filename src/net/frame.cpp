/*
 * Encodes and decodes the length-prefixed frames of the peer protocol: a little-endian u32 body
 * length, then a body that starts with a kind byte followed by the message's fields. Per-kind
 * overloads of fields_size, write_fields and read_fields describe each layout. Encoding sizes the
 * buffer with fields_size and fills it through Writer. Decoding takes one whole frame off the
 * front of a RecvBuffer and dispatches the kind byte through a table of decode_kind instantiations
 * that read through Reader. Failures come back as FrameError or WireError and are rendered as
 * text.
 */
#include "net/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/utf8.h"

namespace qx::net {
namespace {

// Ties the decoder and name tables to the variant: adding an alternative without raising
// kMessageKindCount fails to compile.
static_assert(std::variant_size_v<Message> == kMessageKindCount);

// Little-endian stores and loads; on little-endian hosts they compile to plain moves.
template <class T>
void store_le(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    // On big-endian hosts byte i takes bits 8i to 8i+7, so the u32 0x01020304 is stored as 04 03
    // 02 01.
    for (std::size_t i = 0; i < sizeof v; ++i)
      p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

template <class T>
T load_le(const std::uint8_t* p) {
  T v{};
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof v; ++i)
      v |= static_cast<T>(p[i]) << (8 * i);
  }
  return v;
}

// Writes fields at a position that the caller sized beforehand.
struct Writer {
  // No bounds are checked: the buffer must already be resized to kFrameHeader plus body_size, as
  // encode_frame_into and encode_frame_head_into do.
  std::uint8_t* p;

  void u8(std::uint8_t v) { *p++ = v; }
  void boolean(bool v) { *p++ = v ? 1 : 0; }
  void u32(std::uint32_t v) {
    store_le(p, v);
    p += 4;
  }
  void u64(std::uint64_t v) {
    store_le(p, v);
    p += 8;
  }
  // A double travels as its bit pattern in a u64, so negative zero and NaN payloads round-trip
  // unchanged.
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  void raw(std::span<const std::uint8_t> v) {
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    p += v.size();
  }
  // A u32 byte count and then the bytes, 4 + size in all, which matches the 4 + size terms in
  // fields_size.
  void counted(std::span<const std::uint8_t> v) {
    u32(static_cast<std::uint32_t>(v.size()));
    raw(v);
  }
  void text(const std::string& v) {
    counted({reinterpret_cast<const std::uint8_t*>(v.data()), v.size()});
  }
};

// Reads fields in wire order. The first failure sticks: later reads yield zeros and the
// error stays the one of the first field that could not be read or checked, which is the
// order in which a peer's mistakes are reported.
class Reader {
 public:
  // pos_ starts at 1 to skip the kind byte that decode_body has already checked.
  explicit Reader(std::span<const std::uint8_t> body) : body_(body), pos_(1) {}

  std::uint8_t u8() {
    const std::uint8_t* p = take(1);
    return p ? *p : 0;
  }
  std::uint32_t u32() {
    const std::uint8_t* p = take(4);
    return p ? load_le<std::uint32_t>(p) : 0;
  }
  std::uint64_t u64() {
    const std::uint8_t* p = take(8);
    return p ? load_le<std::uint64_t>(p) : 0;
  }
  double f64() { return std::bit_cast<double>(u64()); }
  bool boolean() {
    const std::uint8_t* p = take(1);
    if (!p) return false;
    // Only 0 and 1 are accepted; a byte of 2 records InvalidBool(2), and finish then discards the
    // whole message.
    if (*p > 1) fail({FrameErrorKind::InvalidBool, *p});
    return *p == 1;
  }
  ButtonCode button() {
    const std::uint8_t* p = take(1);
    if (!p) return ButtonCode::Left;
    // Any byte above Forward's value is an UnknownButton; the cast result is never handed out
    // because finish reports the error.
    if (*p > static_cast<std::uint8_t>(ButtonCode::Forward)) {
      fail({FrameErrorKind::UnknownButton, *p});
    }
    return static_cast<ButtonCode>(*p);
  }
  template <std::size_t N>
  std::array<std::uint8_t, N> fixed() {
    std::array<std::uint8_t, N> out{};
    // On a short body the array stays zeroed and Truncated is recorded.
    if (const std::uint8_t* p = take(N)) std::memcpy(out.data(), p, N);
    return out;
  }
  // A counted run; the count is checked against what the body holds before anything is
  // allocated, so a peer cannot make us reserve more than it sent.
  std::span<const std::uint8_t> counted() {
    const std::uint32_t n = u32();
    // take checks n against the bytes left before anything is copied, so a count of 0xFFFFFFFF in
    // a 10-byte body gives Truncated and an empty span.
    const std::uint8_t* p = take(n);
    return p ? std::span<const std::uint8_t>(p, n) : std::span<const std::uint8_t>{};
  }
  Bytes bytes() {
    auto s = counted();
    return Bytes(s.begin(), s.end());
  }
  std::string text() {
    auto s = counted();
    // After a failed count the UTF-8 check is skipped, so the first error stays Truncated.
    if (error_) return {};
    const std::string_view chars(reinterpret_cast<const char*>(s.data()), s.size());
    if (!core::is_valid_utf8(chars)) {
      fail({FrameErrorKind::InvalidUtf8, 0});
      return {};
    }
    return std::string(chars);
  }

  // The outcome once every field was read: the first error, or trailing bytes.
  std::optional<FrameError> finish() const {
    if (error_) return error_;
    // Every byte must be consumed: a Key body of 7 bytes with one extra byte fails with
    // LengthMismatch.
    if (pos_ != body_.size()) return FrameError{FrameErrorKind::LengthMismatch, 0};
    return std::nullopt;
  }

 private:
  const std::uint8_t* take(std::size_t n) {
    if (error_) return nullptr;
    // Subtracting first avoids overflow in pos_ + n when n is a peer-sent count near 2^32; pos_
    // never passes body_.size(), so the difference cannot wrap.
    if (body_.size() - pos_ < n) {
      fail({FrameErrorKind::Truncated, 0});
      return nullptr;
    }
    const std::uint8_t* p = body_.data() + pos_;
    pos_ += n;
    return p;
  }
  void fail(FrameError e) {
    if (!error_) error_ = e;
  }

  std::span<const std::uint8_t> body_;
  std::size_t pos_;
  std::optional<FrameError> error_;
};

// Field layout of each kind, used by sizing, encoding and decoding alike.
std::size_t fields_size(const MouseMove&) {
  // Each size must equal what the matching write_fields writes. A smaller one lets Writer run past
  // the buffer; a larger one leaves bytes that no field writes, which the decoder rejects as
  // LengthMismatch.
  return 16;
}
std::size_t fields_size(const MouseButton&) {
  return 2;
}
std::size_t fields_size(const MouseWheel&) {
  return 16;
}
std::size_t fields_size(const Key&) {
  return 6;
}
std::size_t fields_size(const ClipboardText& m) {
  return 4 + m.text.size();
}
std::size_t fields_size(const FocusEnter&) {
  return 16;
}
std::size_t fields_size(const Auth&) {
  return 32;
}
std::size_t fields_size(const PairHello&) {
  return 8;
}
std::size_t fields_size(const PairConfirm&) {
  return 0;
}
std::size_t fields_size(const AuthOk&) {
  return 0;
}
std::size_t fields_size(const AuthReject&) {
  return 1;
}
std::size_t fields_size(const Ping&) {
  return 0;
}
std::size_t fields_size(const Pong&) {
  return 0;
}
std::size_t fields_size(const Probe&) {
  return 0;
}
std::size_t fields_size(const ProbeAck&) {
  return 0;
}
std::size_t fields_size(const PairInfo&) {
  return 9;
}
std::size_t fields_size(const FileStart& m) {
  // FileStart is a u32 id, a counted name and a u64 size: 4 + 4 + 8 = 16 plus the name, so "a.txt"
  // gives 21.
  return 16 + m.name.size();
}
std::size_t fields_size(const FileChunk& m) {
  return 8 + m.data.size();
}
std::size_t fields_size(const FileEnd&) {
  return 36;
}
std::size_t fields_size(const FileBatch&) {
  return 4;
}
std::size_t fields_size(const ScreenCtl&) {
  return 1;
}
std::size_t fields_size(const FrameStart&) {
  // FrameStart is seq, w, h and len as u32 plus one flags byte: 4 * 4 + 1 = 17.
  return 17;
}
std::size_t fields_size(const FrameChunk& m) {
  return 8 + m.data.size();
}
std::size_t fields_size(const FrameEnd&) {
  return 4;
}
std::size_t fields_size(const ImageStart&) {
  return 12;
}
std::size_t fields_size(const ImageChunk& m) {
  return 8 + m.data.size();
}
std::size_t fields_size(const ImageEnd&) {
  return 36;
}
std::size_t fields_size(const PairRequest& m) {
  return 8 + m.name.size() + m.id.size();
}
std::size_t fields_size(const PairDecision& m) {
  return 5 + m.name.size();
}

void write_fields(Writer& w, const MouseMove& m) {
  w.f64(m.dx);
  w.f64(m.dy);
}
void write_fields(Writer& w, const MouseButton& m) {
  w.u8(static_cast<std::uint8_t>(m.button));
  w.boolean(m.pressed);
}
void write_fields(Writer& w, const MouseWheel& m) {
  w.f64(m.dx);
  w.f64(m.dy);
}
void write_fields(Writer& w, const Key& m) {
  w.u32(m.code);
  w.boolean(m.pressed);
  w.u8(m.modifiers);
}
void write_fields(Writer& w, const ClipboardText& m) {
  w.text(m.text);
}
void write_fields(Writer& w, const FocusEnter& m) {
  w.f64(m.x);
  w.f64(m.y);
}
void write_fields(Writer& w, const Auth& m) {
  w.raw(m.digest);
}
void write_fields(Writer& w, const PairHello& m) {
  w.raw(m.nonce);
}
void write_fields(Writer&, const PairConfirm&) {}
void write_fields(Writer&, const AuthOk&) {}
void write_fields(Writer& w, const AuthReject& m) {
  w.u8(m.reason);
}
void write_fields(Writer&, const Ping&) {}
void write_fields(Writer&, const Pong&) {}
void write_fields(Writer&, const Probe&) {}
void write_fields(Writer&, const ProbeAck&) {}
void write_fields(Writer& w, const PairInfo& m) {
  w.u32(m.res_w);
  w.u32(m.res_h);
  w.u8(m.os);
}
void write_fields(Writer& w, const FileStart& m) {
  w.u32(m.id);
  w.text(m.name);
  w.u64(m.size);
}
void write_fields(Writer& w, const FileChunk& m) {
  w.u32(m.id);
  w.counted(m.data);
}
void write_fields(Writer& w, const FileEnd& m) {
  w.u32(m.id);
  w.raw(m.digest);
}
void write_fields(Writer& w, const FileBatch& m) {
  w.u32(m.count);
}
void write_fields(Writer& w, const ScreenCtl& m) {
  w.u8(m.action);
}
void write_fields(Writer& w, const FrameStart& m) {
  w.u32(m.seq);
  w.u32(m.w);
  w.u32(m.h);
  w.u8(m.flags);
  w.u32(m.len);
}
void write_fields(Writer& w, const FrameChunk& m) {
  w.u32(m.seq);
  w.counted(m.data);
}
void write_fields(Writer& w, const FrameEnd& m) {
  w.u32(m.seq);
}
void write_fields(Writer& w, const ImageStart& m) {
  w.u32(m.id);
  w.u64(m.size);
}
void write_fields(Writer& w, const ImageChunk& m) {
  w.u32(m.id);
  w.counted(m.data);
}
void write_fields(Writer& w, const ImageEnd& m) {
  w.u32(m.id);
  w.raw(m.digest);
}
void write_fields(Writer& w, const PairRequest& m) {
  w.text(m.name);
  w.text(m.id);
}
void write_fields(Writer& w, const PairDecision& m) {
  w.u8(m.verdict);
  w.text(m.name);
}

// Fields are read in the order write_fields writes them; after a failure, later reads take no
// bytes and yield zeros.
void read_fields(Reader& r, MouseMove& m) {
  m.dx = r.f64();
  m.dy = r.f64();
}
void read_fields(Reader& r, MouseButton& m) {
  // The button is read before pressed, so a body with both bytes bad reports UnknownButton.
  m.button = r.button();
  m.pressed = r.boolean();
}
void read_fields(Reader& r, MouseWheel& m) {
  m.dx = r.f64();
  m.dy = r.f64();
}
void read_fields(Reader& r, Key& m) {
  m.code = r.u32();
  m.pressed = r.boolean();
  m.modifiers = r.u8();
}
void read_fields(Reader& r, ClipboardText& m) {
  m.text = r.text();
}
void read_fields(Reader& r, FocusEnter& m) {
  m.x = r.f64();
  m.y = r.f64();
}
void read_fields(Reader& r, Auth& m) {
  // On a short body the digest stays zeroed, but finish reports Truncated, so such a message is
  // never returned.
  m.digest = r.fixed<32>();
}
void read_fields(Reader& r, PairHello& m) {
  m.nonce = r.fixed<8>();
}
void read_fields(Reader&, PairConfirm&) {}
void read_fields(Reader&, AuthOk&) {}
void read_fields(Reader& r, AuthReject& m) {
  m.reason = r.u8();
}
void read_fields(Reader&, Ping&) {}
void read_fields(Reader&, Pong&) {}
void read_fields(Reader&, Probe&) {}
void read_fields(Reader&, ProbeAck&) {}
void read_fields(Reader& r, PairInfo& m) {
  m.res_w = r.u32();
  m.res_h = r.u32();
  m.os = r.u8();
}
void read_fields(Reader& r, FileStart& m) {
  m.id = r.u32();
  m.name = r.text();
  m.size = r.u64();
}
void read_fields(Reader& r, FileChunk& m) {
  m.id = r.u32();
  // bytes() copies the chunk out, because decode_frame consumes the buffer the span points into.
  m.data = r.bytes();
}
void read_fields(Reader& r, FileEnd& m) {
  m.id = r.u32();
  m.digest = r.fixed<32>();
}
void read_fields(Reader& r, FileBatch& m) {
  m.count = r.u32();
}
void read_fields(Reader& r, ScreenCtl& m) {
  m.action = r.u8();
}
void read_fields(Reader& r, FrameStart& m) {
  m.seq = r.u32();
  m.w = r.u32();
  m.h = r.u32();
  m.flags = r.u8();
  m.len = r.u32();
}
void read_fields(Reader& r, FrameChunk& m) {
  m.seq = r.u32();
  m.data = r.bytes();
}
void read_fields(Reader& r, FrameEnd& m) {
  m.seq = r.u32();
}
void read_fields(Reader& r, ImageStart& m) {
  m.id = r.u32();
  m.size = r.u64();
}
void read_fields(Reader& r, ImageChunk& m) {
  m.id = r.u32();
  m.data = r.bytes();
}
void read_fields(Reader& r, ImageEnd& m) {
  m.id = r.u32();
  m.digest = r.fixed<32>();
}
void read_fields(Reader& r, PairRequest& m) {
  m.name = r.text();
  m.id = r.text();
}
void read_fields(Reader& r, PairDecision& m) {
  m.verdict = r.u8();
  m.name = r.text();
}

// Builds the alternative at index I, fills it, and rejects it if any field failed or bytes remain;
// kind byte k is served by index k - 1.
template <std::size_t I>
std::expected<Message, FrameError> decode_kind(Reader& r) {
  Message m{std::in_place_index<I>};
  read_fields(r, std::get<I>(m));
  if (auto e = r.finish()) return std::unexpected(*e);
  return m;
}

using DecodeFn = std::expected<Message, FrameError> (*)(Reader&);

template <std::size_t... I>
constexpr std::array<DecodeFn, sizeof...(I)> make_decoders(std::index_sequence<I...>) {
  return {&decode_kind<I>...};
}

constexpr auto kDecoders = make_decoders(std::make_index_sequence<kMessageKindCount>{});

// The names are in variant index order; message_name indexes them with m.index(), so this order
// must follow the Message alternatives.
constexpr std::string_view kMessageNames[kMessageKindCount] = {
    "MouseMove",  "MouseButton", "MouseWheel",  "Key",         "ClipboardText", "FocusEnter",
    "Auth",       "PairHello",   "PairConfirm", "AuthOk",      "AuthReject",    "Ping",
    "Pong",       "Probe",       "ProbeAck",    "PairInfo",    "FileStart",     "FileChunk",
    "FileEnd",    "FileBatch",   "ScreenCtl",   "FrameStart",  "FrameChunk",    "FrameEnd",
    "ImageStart", "ImageChunk",  "ImageEnd",    "PairRequest", "PairDecision",
};

}  // namespace

std::string_view message_name(const Message& m) {
  return kMessageNames[m.index()];
}

std::string to_string(const FrameError& e) {
  switch (e.kind) {
    case FrameErrorKind::Truncated:
      return "frame truncated";
    case FrameErrorKind::LengthMismatch:
      return "frame length mismatch";
    case FrameErrorKind::UnknownKind:
      return fmt::format("unknown event kind {:#04x}", e.byte);
    case FrameErrorKind::UnknownButton:
      return fmt::format("unknown mouse button {}", e.byte);
    case FrameErrorKind::InvalidBool:
      return fmt::format("invalid bool byte {}", e.byte);
    case FrameErrorKind::InvalidUtf8:
      return "clipboard text is not valid UTF-8";
  }
  return "unknown frame error";
}

std::string to_string(const WireError& e) {
  if (e.kind == WireErrorKind::Oversized) {
    return fmt::format("frame payload {} exceeds max {}", e.announced, kMaxFrameBody);
  }
  return fmt::format("protocol error: {}", to_string(e.frame));
}

std::string debug_string(const FrameError& e) {
  switch (e.kind) {
    case FrameErrorKind::Truncated:
      return "Truncated";
    case FrameErrorKind::LengthMismatch:
      return "LengthMismatch";
    case FrameErrorKind::UnknownKind:
      return fmt::format("UnknownKind({})", e.byte);
    case FrameErrorKind::UnknownButton:
      return fmt::format("UnknownButton({})", e.byte);
    case FrameErrorKind::InvalidBool:
      return fmt::format("InvalidBool({})", e.byte);
    case FrameErrorKind::InvalidUtf8:
      return "InvalidUtf8";
  }
  return "Unknown";
}

std::string debug_string(const WireError& e) {
  if (e.kind == WireErrorKind::Oversized) return fmt::format("Oversized({})", e.announced);
  return fmt::format("Protocol({})", debug_string(e.frame));
}

IoError wire_error_to_io(const WireError& e) {
  // Every wire error becomes InvalidData carrying the to_string text, which is how conn_recv
  // reports decoding failures.
  return IoError{IoKind::InvalidData, to_string(e)};
}

void RecvBuffer::append(std::span<const std::uint8_t> more) {
  auto dst = prepare(more.size());
  if (!more.empty()) std::memcpy(dst.data(), more.data(), more.size());
  commit(more.size());
}

void RecvBuffer::consume(std::size_t n) {
  // The count is clamped to what is held; once everything is consumed both ends reset to 0, so the
  // next prepare finds the whole vector free without a memmove.
  head_ += std::min(n, size());
  if (head_ == tail_) head_ = tail_ = 0;
}

std::span<std::uint8_t> RecvBuffer::prepare(std::size_t n) {
  // Example: a 128-byte vector with head_ 40 and tail_ 100 is asked for 64. The 28 free bytes are
  // too few, so the 60 live bytes move to the front, leaving 68 free and no resize.
  if (bytes_.size() - tail_ < n) {
    // Reclaim the consumed front before growing.
    if (head_ > 0) {
      std::memmove(bytes_.data(), bytes_.data() + head_, tail_ - head_);
      tail_ -= head_;
      head_ = 0;
    }
    // Growth at least doubles: with tail_ 60 in 128 bytes, asking for 200 resizes to max(260, 256)
    // = 260.
    if (bytes_.size() - tail_ < n) bytes_.resize(std::max(tail_ + n, bytes_.size() * 2));
  }
  return {bytes_.data() + tail_, n};
}

std::size_t body_size(const Message& m) {
  // The body counts the kind byte plus the fields; a Key has body 1 + 6 = 7 and takes kFrameHeader
  // + 7 bytes on the wire.
  return 1 + std::visit([](const auto& v) { return fields_size(v); }, m);
}

void encode_frame_into(const Message& m, Bytes& out) {
  const std::size_t body = body_size(m);
  // resize keeps the vector's capacity, so a reused out buffer stops allocating once it has held
  // its largest frame.
  out.resize(kFrameHeader + body);
  Writer w{out.data()};
  w.u32(static_cast<std::uint32_t>(body));
  w.u8(message_kind(m));
  std::visit([&w](const auto& v) { write_fields(w, v); }, m);
}

std::span<const std::uint8_t> encode_frame_head_into(const Message& m, Bytes& out) {
  return std::visit(
      [&](const auto& v) -> std::span<const std::uint8_t> {
        using T = std::decay_t<decltype(v)>;
        // Chunk payloads are not copied: out gets only the length, kind, id or seq and the data
        // count, and the data span is returned to be sent after it. A 10000-byte FileChunk leaves
        // out at kFrameHeader + 9 bytes.
        if constexpr (std::is_same_v<T, FileChunk> || std::is_same_v<T, FrameChunk> ||
                      std::is_same_v<T, ImageChunk>) {
          // The three chunk kinds are a u32 followed by the counted data.
          const std::size_t body = body_size(m);
          out.resize(kFrameHeader + body - v.data.size());
          Writer w{out.data()};
          w.u32(static_cast<std::uint32_t>(body));
          w.u8(message_kind(m));
          if constexpr (std::is_same_v<T, FrameChunk>) {
            w.u32(v.seq);
          } else {
            w.u32(v.id);
          }
          // This count is the same data.size() subtracted above, so out followed by the returned
          // span is exactly the frame encode_frame builds.
          w.u32(static_cast<std::uint32_t>(v.data.size()));
          return v.data;
        } else {
          encode_frame_into(m, out);
          return {};
        }
      },
      m);
}

Bytes encode_frame(const Message& m) {
  Bytes out;
  encode_frame_into(m, out);
  return out;
}

std::expected<Message, FrameError> decode_body(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::unexpected(FrameError{FrameErrorKind::Truncated, 0});
  const std::uint8_t kind = body[0];
  // Kinds run from 1 to kMessageKindCount; 0 and any higher value are rejected before kDecoders is
  // indexed.
  if (kind == 0 || kind > kMessageKindCount) {
    return std::unexpected(FrameError{FrameErrorKind::UnknownKind, kind});
  }
  Reader r(body);
  return kDecoders[kind - 1](r);
}

std::expected<std::optional<Message>, WireError> decode_frame(RecvBuffer& buf) {
  const auto front = buf.data();
  // Too few bytes for the length prefix is not an error; the caller waits for more.
  if (front.size() < kFrameHeader) return std::nullopt;
  const std::uint32_t len = load_le<std::uint32_t>(front.data());
  // The limit is checked as soon as the length is known, before waiting for the body, so a peer
  // announcing a huge frame fails at once instead of making the buffer grow.
  if (len > kMaxFrameBody) return std::unexpected(WireError{WireErrorKind::Oversized, len, {}});
  if (front.size() - kFrameHeader < len) return std::nullopt;
  auto decoded = decode_body(front.subspan(kFrameHeader, len));
  // The frame is consumed only after decode_body, whose span points into the buffer. It is
  // consumed whether or not the body decoded, so a later call starts at the next frame.
  buf.consume(kFrameHeader + len);
  if (!decoded) return std::unexpected(WireError{WireErrorKind::Protocol, 0, decoded.error()});
  return std::optional<Message>(std::move(*decoded));
}

}  // namespace qx::net
