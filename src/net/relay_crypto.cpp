/*
 * Protects relay records end to end. The key is the SHA-256 of the pairing secret followed by a
 * label, and each side announces a random 4-byte nonce prefix in an 8-byte frame. Each sealer and
 * opener keeps its own counter from 0, and a record's nonce is the sender's prefix followed by
 * that counter. An opener's counter moves only when a record passes every check, so records are
 * accepted only in the order they were sealed.
 */
#include "net/relay_crypto.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/engine_log.h"
#include "core/nonce.h"
#include "core/sha256.h"
#include "core/utf8.h"

namespace qx::net {
namespace {

using Nonce = std::array<std::uint8_t, kRecordNonceBytes>;

// Bytes 0-3 hold the prefix and bytes 4-11 the counter, big-endian. Counter 258 gives 00 00 00 00
// 00 00 01 02 after the prefix.
Nonce record_nonce(const NoncePrefix& prefix, std::uint64_t counter) {
  Nonce nonce{};
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  for (int i = 0; i < 8; ++i)
    nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

}  // namespace

RelayKey relay_e2e_key(std::span<const std::uint8_t, 32> secret) {
  // The 56-byte input holds the secret, so it is wiped once it has been hashed.
  std::array<std::uint8_t, 32 + kRelayKeyLabel.size()> input{};
  std::copy(secret.begin(), secret.end(), input.begin());
  std::copy(kRelayKeyLabel.begin(), kRelayKeyLabel.end(), input.begin() + 32);
  const RelayKey key = core::sha256_digest(input);
  detail::secure_wipe(input);
  return key;
}

std::string_view relay_crypto_error_text(RelayCryptoError error) {
  switch (error) {
    case RelayCryptoError::BadHandshakeFrame:
      return "bad crypto handshake frame";
    case RelayCryptoError::RecordBeforeHandshake:
      return "record before crypto handshake";
    case RelayCryptoError::RecordTooShort:
      return "record too short";
    case RelayCryptoError::NoncePrefixMismatch:
      return "record nonce prefix mismatch";
    case RelayCryptoError::OutOfOrder:
      return "record out of order (nonce counter mismatch)";
    case RelayCryptoError::AeadFailed:
      return "AEAD verification failed (wrong key or tampered record)";
  }
  // Reached only for a value outside the enumerators, such as one cast from a stray byte.
  return "unknown error";
}

std::string relay_crypto_error_display(RelayCryptoError error) {
  return fmt::format("relay crypto: {}", relay_crypto_error_text(error));
}

std::array<std::uint8_t, kHandshakeFrameBytes> HandshakeFrame::encode() const {
  std::array<std::uint8_t, kHandshakeFrameBytes> frame{};
  std::copy(kHandshakeMagic.begin(), kHandshakeMagic.end(), frame.begin());
  std::copy(prefix.begin(), prefix.end(), frame.begin() + 4);
  return frame;
}

std::expected<NoncePrefix, RelayCryptoError> parse_handshake_frame(
    std::span<const std::uint8_t> frame) {
  // Any length other than 8, or a different magic, is refused. Bytes 4-7 become the prefix.
  if (frame.size() != kHandshakeFrameBytes ||
      !std::equal(kHandshakeMagic.begin(), kHandshakeMagic.end(), frame.begin())) {
    return std::unexpected(RelayCryptoError::BadHandshakeFrame);
  }
  NoncePrefix prefix{};
  std::copy(frame.begin() + 4, frame.end(), prefix.begin());
  return prefix;
}

std::string handshake_rejection_line(std::span<const std::uint8_t> frame) {
  // At most the first four bytes are shown, so a frame shorter than the magic is still logged
  // without reading past its end.
  return fmt::format("relay crypto: handshake frame rejected (len {}, head {}): {}", frame.size(),
                     core::lossy_utf8(frame.first(std::min<std::size_t>(frame.size(), 4))),
                     relay_crypto_error_display(RelayCryptoError::BadHandshakeFrame));
}

std::expected<NoncePrefix, RelayCryptoError> check_handshake_frame(
    std::span<const std::uint8_t> frame, const std::filesystem::path& config_folder) {
  auto prefix = parse_handshake_frame(frame);
  if (!prefix) core::append_engine_log(config_folder, handshake_rejection_line(frame));
  return prefix;
}

std::optional<NoncePrefix> make_nonce_prefix() {
  NoncePrefix prefix{};
  if (!core::fill_os_random(prefix)) return std::nullopt;
  return prefix;
}

RelaySealer::RelaySealer(const RelayKey& key, NoncePrefix own_prefix)
    : ctx_(detail::aead_new(key, true)), prefix_(own_prefix) {}

Bytes RelaySealer::seal(std::span<const std::uint8_t> chunk) {
  Bytes out;
  seal_into(chunk, out);
  return out;
}

void RelaySealer::seal_into(std::span<const std::uint8_t> chunk, Bytes& out) {
  if (!ctx_) throw std::logic_error("relay sealer used after wipe");
  // The record is the nonce (12), the ciphertext and the tag (16), so a 100-byte chunk gives 128
  // bytes.
  out.resize(kRecordOverhead + chunk.size());
  const Nonce nonce = record_nonce(prefix_, counter_);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  detail::aead_seal(*ctx_, nonce, chunk, out.data() + kRecordNonceBytes);
  // Each record of this sealer gets the next counter value, and so the next nonce under its key.
  ++counter_;
}

void RelaySealer::wipe() {
  // Releasing the handle frees the cipher state through AeadStateFree. After that, seal_into
  // throws.
  ctx_.reset();
}

RelayOpener::RelayOpener(const RelayKey& key, std::optional<NoncePrefix> peer_prefix)
    : ctx_(detail::aead_new(key, false)), peer_prefix_(peer_prefix) {}

std::expected<Bytes, RelayCryptoError> RelayOpener::open(std::span<const std::uint8_t> record) {
  Bytes out;
  if (auto opened = open_into(record, out); !opened) return std::unexpected(opened.error());
  return out;
}

std::expected<void, RelayCryptoError> RelayOpener::open_into(std::span<const std::uint8_t> record,
                                                             Bytes& out) {
  out.clear();
  // The checks run in order: a known prefix, at least 28 bytes, the peer's prefix, then the
  // expected counter. A replayed or skipped record therefore fails as OutOfOrder before any
  // decryption.
  if (!peer_prefix_) return std::unexpected(RelayCryptoError::RecordBeforeHandshake);
  if (record.size() < kRecordOverhead) return std::unexpected(RelayCryptoError::RecordTooShort);
  if (!std::equal(peer_prefix_->begin(), peer_prefix_->end(), record.begin())) {
    return std::unexpected(RelayCryptoError::NoncePrefixMismatch);
  }
  const Nonce expected = record_nonce(*peer_prefix_, counter_);
  if (!std::equal(expected.begin() + 4, expected.end(), record.begin() + 4)) {
    return std::unexpected(RelayCryptoError::OutOfOrder);
  }
  if (!ctx_) throw std::logic_error("relay opener used after wipe");
  // A 28-byte record carries an empty plaintext.
  const auto ciphertext = record.subspan(kRecordNonceBytes, record.size() - kRecordOverhead);
  const auto tag = record.last<kRecordTagBytes>();
  out.resize(ciphertext.size());
  if (!detail::aead_open(*ctx_, expected, ciphertext, tag, out.data())) {
    // out may hold plaintext from a record that failed authentication, so it is wiped before it is
    // emptied. counter_ does not move, so the same record number is expected next.
    detail::secure_wipe(out);
    out.clear();
    return std::unexpected(RelayCryptoError::AeadFailed);
  }
  ++counter_;
  return {};
}

void RelayOpener::wipe() {
  ctx_.reset();
}

RelayCrypto make_relay_crypto(const RelayKey& key, NoncePrefix own_prefix,
                              NoncePrefix peer_prefix) {
  // The sealer uses the own prefix and the opener the peer's prefix, under the same key, so the
  // nonces of the two directions differ whenever the prefixes differ.
  return RelayCrypto{RelaySealer(key, own_prefix), RelayOpener(key, peer_prefix)};
}

}  // namespace qx::net
