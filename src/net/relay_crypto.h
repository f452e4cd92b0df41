#pragma once

// End-to-end protection of a session carried through the relay: the key both sides derive from
// their pairing secret, the 8-byte frame in which each side announces its nonce prefix, and the
// records that carry the session's bytes. The relay forwards these messages and can neither read
// nor alter them unnoticed. The format is spoken by peers and must not change.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "net/relay_aead.h"

namespace qx::net {

using core::Bytes;

using RelayKey = std::array<std::uint8_t, 32>;
using NoncePrefix = std::array<std::uint8_t, 4>;

// Mixed into the key derivation so that a relay key is never the bare pairing digest. Both sides
// of a relay session must use the same 24 bytes; a new record scheme gets a new label.
inline constexpr std::string_view kRelayKeyLabel = "quorvex relay e2e key v1";
static_assert(kRelayKeyLabel.size() == 24);

// SHA-256 of the 32-byte secret followed by the label.
RelayKey relay_e2e_key(std::span<const std::uint8_t, 32> secret);

// The handshake frame: "QXR1" and the sender's nonce prefix.
inline constexpr std::array<std::uint8_t, 4> kHandshakeMagic = {'Q', 'X', 'R', '1'};
inline constexpr std::size_t kHandshakeFrameBytes = 8;

// A record: nonce prefix (4), counter (u64 big-endian, 8), ciphertext (n), tag (16).
inline constexpr std::size_t kRecordNonceBytes = 12;
inline constexpr std::size_t kRecordTagBytes = 16;
inline constexpr std::size_t kRecordOverhead = kRecordNonceBytes + kRecordTagBytes;
// Largest chunk this side seals into one record (one read of the local connection).
inline constexpr std::size_t kMaxRecordPlaintext = 16'384;

enum class RelayCryptoError : std::uint8_t {
  BadHandshakeFrame,
  RecordBeforeHandshake,
  RecordTooShort,
  NoncePrefixMismatch,
  OutOfOrder,
  AeadFailed,
};

// "bad crypto handshake frame", "record too short", ...
std::string_view relay_crypto_error_text(RelayCryptoError error);
// The form that goes to the log and the user: "relay crypto: <text>".
std::string relay_crypto_error_display(RelayCryptoError error);

struct HandshakeFrame {
  NoncePrefix prefix{};
  std::array<std::uint8_t, kHandshakeFrameBytes> encode() const;
};

// The peer's prefix from a handshake frame: exactly 8 bytes beginning with the magic.
std::expected<NoncePrefix, RelayCryptoError> parse_handshake_frame(
    std::span<const std::uint8_t> frame);

// As parse_handshake_frame, and a rejected frame is recorded in the engine log of config_folder
// with its length and first bytes, so a peer speaking another scheme can be told apart from noise.
std::expected<NoncePrefix, RelayCryptoError> check_handshake_frame(
    std::span<const std::uint8_t> frame, const std::filesystem::path& config_folder);

// The log line for a rejected handshake frame.
std::string handshake_rejection_line(std::span<const std::uint8_t> frame);

// Four bytes from the operating system's random source; none when it cannot give them. There is
// no fallback: a guessable prefix could repeat a nonce under the same key, so the handshake fails.
std::optional<NoncePrefix> make_nonce_prefix();

// The sending half: seals chunks into records under the own prefix and a counter from 0. The key
// lives only in the cipher context, which is wiped when the half is wiped or destroyed.
class RelaySealer {
 public:
  RelaySealer(const RelayKey& key, NoncePrefix own_prefix);

  // One record for chunk; the counter then moves on.
  Bytes seal(std::span<const std::uint8_t> chunk);
  // As seal, writing into out (resized), so a caller can reuse one buffer.
  void seal_into(std::span<const std::uint8_t> chunk, Bytes& out);

  const NoncePrefix& prefix() const { return prefix_; }
  std::uint64_t counter() const { return counter_; }

  // Overwrites the key; the half can no longer seal.
  void wipe();

 private:
  detail::AeadHandle ctx_;
  NoncePrefix prefix_;
  std::uint64_t counter_ = 0;
};

// The receiving half: opens records of the peer in order. Any record that is short, from another
// prefix, replayed, reordered, skipped or altered is refused; the caller then drops the stream.
class RelayOpener {
 public:
  explicit RelayOpener(const RelayKey& key, std::optional<NoncePrefix> peer_prefix = std::nullopt);

  void set_peer_prefix(NoncePrefix prefix) { peer_prefix_ = prefix; }
  const std::optional<NoncePrefix>& peer_prefix() const { return peer_prefix_; }
  // The counter expected next.
  std::uint64_t counter() const { return counter_; }

  std::expected<Bytes, RelayCryptoError> open(std::span<const std::uint8_t> record);
  // As open, writing the plaintext into out (resized); out is emptied on failure.
  std::expected<void, RelayCryptoError> open_into(std::span<const std::uint8_t> record, Bytes& out);

  void wipe();

 private:
  detail::AeadHandle ctx_;
  std::optional<NoncePrefix> peer_prefix_;
  std::uint64_t counter_ = 0;
};

// What a completed handshake gives, split so that each pump thread owns one half.
struct RelayCrypto {
  RelaySealer sealing;
  RelayOpener opening;
};

RelayCrypto make_relay_crypto(const RelayKey& key, NoncePrefix own_prefix, NoncePrefix peer_prefix);

}  // namespace qx::net
