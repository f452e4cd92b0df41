#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/sha256.h"

namespace qx::net {

using Bytes = core::Bytes;
using Digest32 = core::Sha256Digest;

// The button code carried by MouseButton; the decoder refuses anything past Forward.
enum class ButtonCode : std::uint8_t { Left = 0, Right = 1, Middle = 2, Back = 3, Forward = 4 };

// One struct per message kind. Single-byte fields whose values belong to the receiving
// side (reject reason, os, screen action, frame flags, verdict, modifiers) are carried
// as they come, without a check.
struct MouseMove {
  double dx = 0;
  double dy = 0;
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct MouseButton {
  ButtonCode button = ButtonCode::Left;
  bool pressed = false;
  friend bool operator==(const MouseButton&, const MouseButton&) = default;
};
struct MouseWheel {
  double dx = 0;
  double dy = 0;
  friend bool operator==(const MouseWheel&, const MouseWheel&) = default;
};
struct Key {
  std::uint32_t code = 0;  // Windows virtual-key code
  bool pressed = false;
  std::uint8_t modifiers = 0;  // shift 1, ctrl 2, alt 4, win 8
  friend bool operator==(const Key&, const Key&) = default;
};
struct ClipboardText {
  std::string text;
  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};
struct FocusEnter {
  double x = 0;
  double y = 0;
  friend bool operator==(const FocusEnter&, const FocusEnter&) = default;
};
struct Auth {
  Digest32 digest{};  // SHA-256 of the pair token
  friend bool operator==(const Auth&, const Auth&) = default;
};
struct PairHello {
  std::array<std::uint8_t, 8> nonce{};
  friend bool operator==(const PairHello&, const PairHello&) = default;
};
// Never sent; it holds kind 9 so that the numbering of the kinds after it stays fixed.
struct PairConfirm {
  friend bool operator==(const PairConfirm&, const PairConfirm&) = default;
};
struct AuthOk {
  friend bool operator==(const AuthOk&, const AuthOk&) = default;
};
struct AuthReject {
  std::uint8_t reason = 0;
  friend bool operator==(const AuthReject&, const AuthReject&) = default;
};
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct Probe {
  friend bool operator==(const Probe&, const Probe&) = default;
};
struct ProbeAck {
  friend bool operator==(const ProbeAck&, const ProbeAck&) = default;
};
struct PairInfo {
  std::uint32_t res_w = 0;
  std::uint32_t res_h = 0;
  std::uint8_t os = 0;  // OsKind code plus one; 0 when the sender did not recognise its os
  friend bool operator==(const PairInfo&, const PairInfo&) = default;
};
struct FileStart {
  std::uint32_t id = 0;
  std::string name;
  std::uint64_t size = 0;
  friend bool operator==(const FileStart&, const FileStart&) = default;
};
struct FileChunk {
  std::uint32_t id = 0;
  Bytes data;
  friend bool operator==(const FileChunk&, const FileChunk&) = default;
};
struct FileEnd {
  std::uint32_t id = 0;
  Digest32 digest{};
  friend bool operator==(const FileEnd&, const FileEnd&) = default;
};
struct FileBatch {
  std::uint32_t count = 0;
  friend bool operator==(const FileBatch&, const FileBatch&) = default;
};
struct ScreenCtl {
  std::uint8_t action = 0;
  friend bool operator==(const ScreenCtl&, const ScreenCtl&) = default;
};
struct FrameStart {
  std::uint32_t seq = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  std::uint8_t flags = 0;
  std::uint32_t len = 0;
  friend bool operator==(const FrameStart&, const FrameStart&) = default;
};
struct FrameChunk {
  std::uint32_t seq = 0;
  Bytes data;
  friend bool operator==(const FrameChunk&, const FrameChunk&) = default;
};
struct FrameEnd {
  std::uint32_t seq = 0;
  friend bool operator==(const FrameEnd&, const FrameEnd&) = default;
};
struct ImageStart {
  std::uint32_t id = 0;
  std::uint64_t size = 0;
  friend bool operator==(const ImageStart&, const ImageStart&) = default;
};
struct ImageChunk {
  std::uint32_t id = 0;
  Bytes data;
  friend bool operator==(const ImageChunk&, const ImageChunk&) = default;
};
struct ImageEnd {
  std::uint32_t id = 0;
  Digest32 digest{};
  friend bool operator==(const ImageEnd&, const ImageEnd&) = default;
};
struct PairRequest {
  std::string name;
  std::string id;
  friend bool operator==(const PairRequest&, const PairRequest&) = default;
};
struct PairDecision {
  std::uint8_t verdict = 0;
  std::string name;
  friend bool operator==(const PairDecision&, const PairDecision&) = default;
};

// Everything two peers say to each other. The alternatives are in wire order: the kind
// byte of a message is its index here plus one, so this list must never be reordered.
using Message =
    std::variant<MouseMove, MouseButton, MouseWheel, Key, ClipboardText, FocusEnter, Auth,
                 PairHello, PairConfirm, AuthOk, AuthReject, Ping, Pong, Probe, ProbeAck, PairInfo,
                 FileStart, FileChunk, FileEnd, FileBatch, ScreenCtl, FrameStart, FrameChunk,
                 FrameEnd, ImageStart, ImageChunk, ImageEnd, PairRequest, PairDecision>;

inline constexpr std::uint8_t kMessageKindCount = 29;

// The kind byte of a message on the wire (1 to 29).
inline std::uint8_t message_kind(const Message& m) {
  return static_cast<std::uint8_t>(m.index() + 1);
}

// The kind's name, as logs and debug output show it ("MouseMove", "AuthReject", ...).
std::string_view message_name(const Message& m);

}  // namespace qx::net
