/*
 * Tests the frame codec. Every message kind is checked against a byte body written out by hand and
 * wrapped in a little-endian 32-bit length prefix that the tests compute themselves. The encoders
 * are checked against those bytes, and decode_frame is checked as it drains a RecvBuffer. The
 * tests cover truncated, malformed and oversized input, and frames split across appends. Each
 * decode either yields a message and removes its frame, returns an empty optional while the frame
 * is incomplete, or returns an error.
 */
#include "net/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace qx::net {
namespace {

// Concatenation helper that lets the expected byte tables be built from pieces; `a` is taken by
// value so the left operand is never changed.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes repeat(std::uint8_t b, std::size_t n) {
  return Bytes(n, b);
}

// Bytes 0, 1, 2, … cut to eight bits, so for n above 256 the values wrap; index 256 holds 0 again.
Bytes counting(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i);
  return out;
}

// A frame around a body, the prefix worked out here rather than by the encoder.
Bytes frame(const Bytes& body) {
  // The length prefix is the body size as four bytes, least significant first; a 3-byte body gets
  // {3, 0, 0, 0}.
  const auto n = static_cast<std::uint32_t>(body.size());
  return Bytes{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
               static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)} +
         body;
}

// Fills a zeroed Digest32 from the front of `b`; every caller here passes exactly 32 bytes.
Digest32 digest_of(const Bytes& b) {
  Digest32 d{};
  std::copy(b.begin(), b.end(), d.begin());
  return d;
}

// One round-trip case: the expected message_name, the message, and its exact body without the
// length prefix.
struct WireCase {
  std::string_view name;
  Message message;
  Bytes body;
};

// One case per kind, in kind order; the field values are chosen so that byte order, sign
// and count mistakes show.
const std::vector<WireCase>& wire_cases() {
  // Built once and shared by every test. Entry i has kind i + 1, which the first test asserts.
  // Multi-byte integers are little-endian: Key code 0x12345678 becomes 78 56 34 12, and PairInfo
  // width 1920 (0x0780) becomes 80 07 00 00. Strings and chunk data carry a 4-byte count before
  // their bytes. ImageStart's 5'000'000'000 needs more than 32 bits, so its size is written as
  // eight bytes.
  static const std::vector<WireCase> cases = {
      {"MouseMove", MouseMove{1.5, -2.0},
       Bytes{1} + Bytes{0, 0, 0, 0, 0, 0, 0xf8, 0x3f} + Bytes{0, 0, 0, 0, 0, 0, 0, 0xc0}},
      {"MouseButton", MouseButton{ButtonCode::Back, true}, Bytes{2, 3, 1}},
      {"MouseWheel", MouseWheel{0.0, 120.0},
       Bytes{3} + repeat(0, 8) + Bytes{0, 0, 0, 0, 0, 0, 0x5e, 0x40}},
      {"Key", Key{0x12345678, false, 0x0b}, Bytes{4, 0x78, 0x56, 0x34, 0x12, 0, 0x0b}},
      {"ClipboardText", ClipboardText{"h\xc3\xa9"}, Bytes{5, 3, 0, 0, 0, 'h', 0xc3, 0xa9}},
      {"FocusEnter", FocusEnter{-1.0, 0.5},
       Bytes{6} + Bytes{0, 0, 0, 0, 0, 0, 0xf0, 0xbf} + Bytes{0, 0, 0, 0, 0, 0, 0xe0, 0x3f}},
      {"Auth", Auth{digest_of(counting(32))}, Bytes{7} + counting(32)},
      {"PairHello", PairHello{{1, 2, 3, 4, 5, 6, 7, 8}}, Bytes{8, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"PairConfirm", PairConfirm{}, Bytes{9}},
      {"AuthOk", AuthOk{}, Bytes{10}},
      {"AuthReject", AuthReject{3}, Bytes{11, 3}},
      {"Ping", Ping{}, Bytes{12}},
      {"Pong", Pong{}, Bytes{13}},
      {"Probe", Probe{}, Bytes{14}},
      {"ProbeAck", ProbeAck{}, Bytes{15}},
      {"PairInfo", PairInfo{1920, 1080, 3}, Bytes{16, 0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0, 3}},
      {"FileStart", FileStart{7, "a.txt", 0x0102030405060708},
       Bytes{17, 7, 0, 0, 0, 5, 0, 0, 0, 'a', '.', 't', 'x', 't', 8, 7, 6, 5, 4, 3, 2, 1}},
      {"FileChunk", FileChunk{7, {0xaa, 0xbb}}, Bytes{18, 7, 0, 0, 0, 2, 0, 0, 0, 0xaa, 0xbb}},
      {"FileEnd", FileEnd{7, digest_of(repeat(0xee, 32))},
       Bytes{19, 7, 0, 0, 0} + repeat(0xee, 32)},
      {"FileBatch", FileBatch{3}, Bytes{20, 3, 0, 0, 0}},
      {"ScreenCtl", ScreenCtl{2}, Bytes{21, 2}},
      {"FrameStart", FrameStart{1, 640, 480, 1, 0x10000},
       Bytes{22, 1, 0, 0, 0, 0x80, 0x02, 0, 0, 0xe0, 0x01, 0, 0, 1, 0, 0, 1, 0}},
      {"FrameChunk", FrameChunk{1, {}}, Bytes{23, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"FrameEnd", FrameEnd{1}, Bytes{24, 1, 0, 0, 0}},
      {"ImageStart", ImageStart{9, 5'000'000'000},
       Bytes{25, 9, 0, 0, 0, 0x00, 0xf2, 0x05, 0x2a, 0x01, 0, 0, 0}},
      {"ImageChunk", ImageChunk{9, {1}}, Bytes{26, 9, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"ImageEnd", ImageEnd{9, digest_of(repeat(0x11, 32))},
       Bytes{27, 9, 0, 0, 0} + repeat(0x11, 32)},
      {"PairRequest", PairRequest{"pc", "id1"},
       Bytes{28, 2, 0, 0, 0, 'p', 'c', 3, 0, 0, 0, 'i', 'd', '1'}},
      {"PairDecision", PairDecision{1, ""}, Bytes{29, 1, 0, 0, 0, 0}},
  };
  return cases;
}

// Clears first so a reused buffer starts empty and the whole frame is decoded from the given bytes
// alone.
std::expected<std::optional<Message>, WireError> decode_bytes(const Bytes& bytes, RecvBuffer& buf) {
  buf.clear();
  buf.append(bytes);
  return decode_frame(buf);
}

TEST(Frame, EveryKindEncodesToItsExactBytesAndDecodesBack) {
  const auto& cases = wire_cases();
  // The table must cover every kind, so a kind added without a case fails here.
  ASSERT_EQ(cases.size(), kMessageKindCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_name(c.message), c.name);
    // Kinds are numbered from 1, so table position i maps to kind i + 1.
    EXPECT_EQ(message_kind(c.message), i + 1);
    EXPECT_EQ(body_size(c.message), c.body.size());
    EXPECT_EQ(encode_frame(c.message), frame(c.body));

    RecvBuffer buf;
    auto decoded = decode_bytes(frame(c.body), buf);
    ASSERT_TRUE(decoded.has_value()) << debug_string(decoded.error());
    ASSERT_TRUE(decoded->has_value());
    // The buffer must also end up empty, which shows the decoder consumed exactly the prefix and
    // body.
    EXPECT_TRUE(**decoded == c.message);
    EXPECT_TRUE(buf.empty());
  }
}

TEST(Frame, EncodeIntoReplacesTheCallersBuffer) {
  // The buffer is longer than a Ping frame and filled with 9s, so any leftover byte or appended
  // output would show up in the comparison.
  Bytes out = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  encode_frame_into(Ping{}, out);
  EXPECT_EQ(out, frame({12}));
  encode_frame_into(MouseMove{1.5, -2.0}, out);
  EXPECT_EQ(out, frame(wire_cases()[0].body));
}

// The head and the data it leaves out are the whole frame for every kind: the chunk kinds hand
// their data back (also when it is empty), the others put everything into the head.
TEST(Frame, HeadAndDataTogetherAreTheWholeFrame) {
  // The head starts with junk to show that encode_frame_head_into replaces the buffer rather than
  // appending to it.
  Bytes head = {9, 9, 9};
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    const auto data = encode_frame_head_into(c.message, head);
    EXPECT_EQ(head + Bytes(data.begin(), data.end()), frame(c.body));
  }
  for (const Message& m : {Message(FileChunk{7, counting(40'000)}), Message(ImageChunk{1, {}}),
                           Message(FrameChunk{3, counting(5)})}) {
    SCOPED_TRACE(message_name(m));
    const auto data = encode_frame_head_into(m, head);
    // For chunk kinds the head ends right after the kind byte, 4-byte id and 4-byte data count, so
    // it is the prefix plus 9 bytes, however large the data is.
    EXPECT_EQ(head.size(), kFrameHeader + 9);
    EXPECT_EQ(head + Bytes(data.begin(), data.end()), encode_frame(m));
  }
  // A non-chunk kind returns no separate data; its whole frame sits in the head.
  EXPECT_TRUE(encode_frame_head_into(Ping{}, head).empty());
  EXPECT_EQ(head, frame({12}));
}

struct BadCase {
  std::string_view name;
  Bytes body;
  std::string_view debug;
  std::string_view text;
};

const char kTrunc[] = "protocol error: frame truncated";
const char kLen[] = "protocol error: frame length mismatch";
const char kUtf8[] = "protocol error: clipboard text is not valid UTF-8";

TEST(Frame, MalformedBodiesGiveTheirErrorAndConsumeTheFrame) {
  // Some cases pin down the order of checks. A button value is rejected before the missing pressed
  // byte is noticed. A bad pressed byte on a key is reported before its missing modifiers. UTF-8
  // errors win over trailing bytes and over missing later fields. A count of 0xffffffff gives
  // Truncated. "file end one byte short" has 36 bytes where FileEnd needs 1 + 4 + 32.
  const BadCase cases[] = {
      {"empty body", {}, "Protocol(Truncated)", kTrunc},
      {"kind 0", {0}, "Protocol(UnknownKind(0))", "protocol error: unknown event kind 0x00"},
      {"kind 30", {30}, "Protocol(UnknownKind(30))", "protocol error: unknown event kind 0x1e"},
      {"kind 255",
       {255, 1, 2},
       "Protocol(UnknownKind(255))",
       "protocol error: unknown event kind 0xff"},
      {"button without fields", {2}, "Protocol(Truncated)", kTrunc},
      {"button 7 before a missing pressed byte",
       {2, 7},
       "Protocol(UnknownButton(7))",
       "protocol error: unknown mouse button 7"},
      {"button 5",
       {2, 5, 0},
       "Protocol(UnknownButton(5))",
       "protocol error: unknown mouse button 5"},
      {"button without pressed", {2, 1}, "Protocol(Truncated)", kTrunc},
      {"button pressed 2",
       {2, 1, 2},
       "Protocol(InvalidBool(2))",
       "protocol error: invalid bool byte 2"},
      {"button trailing byte", {2, 1, 1, 0}, "Protocol(LengthMismatch)", kLen},
      {"key short code", {4, 1, 2, 3}, "Protocol(Truncated)", kTrunc},
      {"key without pressed", {4, 1, 0, 0, 0}, "Protocol(Truncated)", kTrunc},
      {"key pressed 5 without modifiers",
       {4, 1, 0, 0, 0, 5},
       "Protocol(InvalidBool(5))",
       "protocol error: invalid bool byte 5"},
      {"key without modifiers", {4, 1, 0, 0, 0, 1}, "Protocol(Truncated)", kTrunc},
      {"key trailing byte", {4, 1, 0, 0, 0, 1, 0, 0}, "Protocol(LengthMismatch)", kLen},
      {"ping with an extra byte", {12, 0}, "Protocol(LengthMismatch)", kLen},
      {"file end one byte short", Bytes{19} + repeat(0, 35), "Protocol(Truncated)", kTrunc},
      {"mouse move one byte long", Bytes{1} + repeat(0, 17), "Protocol(LengthMismatch)", kLen},
      {"text without its count", {5, 1, 0, 0}, "Protocol(Truncated)", kTrunc},
      {"text count past the body", {5, 0xff, 0xff, 0xff, 0xff, 'a'}, "Protocol(Truncated)", kTrunc},
      {"text with trailing byte", {5, 1, 0, 0, 0, 'a', 'b'}, "Protocol(LengthMismatch)", kLen},
      {"text not UTF-8", {5, 1, 0, 0, 0, 0xff}, "Protocol(InvalidUtf8)", kUtf8},
      {"text overlong encoding", {5, 2, 0, 0, 0, 0xc0, 0x80}, "Protocol(InvalidUtf8)", kUtf8},
      {"text surrogate", {5, 3, 0, 0, 0, 0xed, 0xa0, 0x80}, "Protocol(InvalidUtf8)", kUtf8},
      {"text past U+10FFFF",
       {5, 4, 0, 0, 0, 0xf4, 0x90, 0x80, 0x80},
       "Protocol(InvalidUtf8)",
       kUtf8},
      {"text cut sequence", {5, 2, 0, 0, 0, 0xe2, 0x82}, "Protocol(InvalidUtf8)", kUtf8},
      {"text bad UTF-8 before trailing bytes",
       {5, 1, 0, 0, 0, 0x80, 0},
       "Protocol(InvalidUtf8)",
       kUtf8},
      {"chunk count past the body",
       {18, 1, 0, 0, 0, 3, 0, 0, 0, 1, 2},
       "Protocol(Truncated)",
       kTrunc},
      {"chunk with trailing byte",
       {26, 1, 0, 0, 0, 1, 0, 0, 0, 1, 2},
       "Protocol(LengthMismatch)",
       kLen},
      {"file name not UTF-8 and no size",
       {17, 1, 0, 0, 0, 1, 0, 0, 0, 0xfe},
       "Protocol(InvalidUtf8)",
       kUtf8},
      {"file start without size",
       {17, 1, 0, 0, 0, 1, 0, 0, 0, 'a', 1, 2},
       "Protocol(Truncated)",
       kTrunc},
      {"pairing name not UTF-8",
       {28, 1, 0, 0, 0, 0xc3, 0, 0, 0, 0},
       "Protocol(InvalidUtf8)",
       kUtf8},
      {"pairing id missing", {28, 1, 0, 0, 0, 'a'}, "Protocol(Truncated)", kTrunc},
      {"pairing id not UTF-8", {28, 0, 0, 0, 0, 1, 0, 0, 0, 0xff}, "Protocol(InvalidUtf8)", kUtf8},
      {"pairing id with trailing byte",
       {28, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "Protocol(LengthMismatch)",
       kLen},
      {"decision name not UTF-8", {29, 1, 1, 0, 0, 0, 0xff}, "Protocol(InvalidUtf8)", kUtf8},
      {"decision without name", {29, 1}, "Protocol(Truncated)", kTrunc},
  };
  // A valid Ping frame follows each bad one, so the test can check that the error consumed exactly
  // the bad frame.
  const Bytes next = frame({12});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecvBuffer buf;
    buf.append(frame(c.body) + next);
    auto decoded = decode_frame(buf);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(debug_string(decoded.error()), c.debug);
    EXPECT_EQ(to_string(decoded.error()), c.text);
    // The bad frame is gone and the stream is aligned on the next one.
    EXPECT_EQ(buf.size(), next.size());
    auto after = decode_frame(buf);
    ASSERT_TRUE(after.has_value() && after->has_value());
    EXPECT_TRUE(std::holds_alternative<Ping>(**after));
  }
}

TEST(Frame, ValidMultiByteTextIsAccepted) {
  // Mixes 2-, 3- and 4-byte UTF-8 sequences with ASCII, so the validator's accepting paths are
  // covered alongside the rejections above.
  const std::string text = "\xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80 \xc2\xa9 plain ascii tail";
  RecvBuffer buf;
  buf.append(encode_frame(ClipboardText{text}));
  auto decoded = decode_frame(buf);
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
  EXPECT_EQ(std::get<ClipboardText>(**decoded).text, text);
}

// The body limit is 1,048,576, the figure in the error text; the prefix is read little-endian.
TEST(Frame, LengthLimitIsCheckedBeforeTheBodyArrives) {
  RecvBuffer buf;
  buf.append(Bytes{0x01, 0x00, 0x10, 0x00});  // 1,048,577
  for (int i = 0; i < 2; ++i) {               // the buffer is left as it was, so the error repeats
    auto decoded = decode_frame(buf);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(debug_string(decoded.error()), "Oversized(1048577)");
    EXPECT_EQ(to_string(decoded.error()), "frame payload 1048577 exceeds max 1048576");
    EXPECT_EQ(buf.size(), 4u);
  }
  // The same decode error mapped to an IoError keeps its text and is classed InvalidData.
  const IoError io = wire_error_to_io(decode_frame(buf).error());
  EXPECT_EQ(io.kind, IoKind::InvalidData);
  EXPECT_EQ(io.text, "frame payload 1048577 exceeds max 1048576");

  // Exactly at the limit the decoder waits for the body, and takes the whole frame.
  buf.clear();
  // 0x00100000 is exactly 1,048,576, so it is allowed. Without a body the decoder returns an empty
  // optional and leaves all four prefix bytes in place.
  buf.append(Bytes{0x00, 0x00, 0x10, 0x00});
  auto waiting = decode_frame(buf);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(waiting->has_value());
  EXPECT_EQ(buf.size(), 4u);

  // Nine body bytes go to the kind byte, id and data count, so this chunk's body is exactly
  // kMaxFrameBody long.
  const FrameChunk largest{5, Bytes(kMaxFrameBody - 9, 0x5a)};
  const Bytes encoded = encode_frame(largest);
  ASSERT_EQ(encoded.size(), kFrameHeader + kMaxFrameBody);
  // The first four bytes of the encoding are the prefix already in the buffer, so only the body is
  // appended.
  buf.append(std::span(encoded).subspan(4));
  auto decoded = decode_frame(buf);
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
  EXPECT_TRUE(**decoded == Message(largest));
  EXPECT_TRUE(buf.empty());
}

TEST(Frame, FramesArrivingOneByteAtATimeDecodeOnTheirLastByte) {
  Bytes stream;
  for (const auto& c : wire_cases())
    stream = stream + frame(c.body);
  RecvBuffer buf;
  std::vector<Message> got;
  std::vector<std::size_t> completed_at;
  // Feeds one byte per call. Every call must succeed, and a message may appear only when its last
  // byte has arrived.
  for (std::size_t i = 0; i < stream.size(); ++i) {
    buf.append(std::span(stream).subspan(i, 1));
    auto decoded = decode_frame(buf);
    ASSERT_TRUE(decoded.has_value()) << debug_string(decoded.error());
    if (decoded->has_value()) {
      got.push_back(std::move(**decoded));
      completed_at.push_back(i + 1);
    }
  }
  ASSERT_EQ(got.size(), wire_cases().size());
  std::size_t end = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Each frame should complete at the running total of prefix plus body sizes. The first case,
    // MouseMove, has a 17-byte body and completes after byte 21.
    end += kFrameHeader + wire_cases()[i].body.size();
    EXPECT_EQ(completed_at[i], end);
    EXPECT_TRUE(got[i] == wire_cases()[i].message) << wire_cases()[i].name;
  }
  EXPECT_TRUE(buf.empty());
}

TEST(Frame, TwoFramesAndHalfAThirdInOneBuffer) {
  const Bytes third = encode_frame(ClipboardText{"third"});
  RecvBuffer buf;
  buf.append(encode_frame(Ping{}) + encode_frame(Key{65, true, 2}) +
             Bytes(third.begin(), third.begin() + 6));
  auto first = decode_frame(buf);
  auto second = decode_frame(buf);
  auto rest = decode_frame(buf);
  ASSERT_TRUE(first && *first && second && *second && rest);
  EXPECT_TRUE(std::holds_alternative<Ping>(**first));
  EXPECT_TRUE(**second == Message(Key{65, true, 2}));
  EXPECT_FALSE(rest->has_value());
  // The incomplete tail stays in the buffer unchanged, ready for more bytes.
  EXPECT_EQ(buf.data().size(), 6u);
  EXPECT_TRUE(std::equal(buf.data().begin(), buf.data().end(), third.begin()));
}

}  // namespace
}  // namespace qx::net
