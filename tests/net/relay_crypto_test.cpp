/*
 * Tests the relay's end-to-end record layer. The key is the SHA-256 of a secret followed by a
 * fixed label. The handshake frame is eight bytes, four magic bytes and a four-byte nonce prefix.
 * Records are sealed with ChaCha20-Poly1305 under a 12-byte nonce of prefix plus counter.
 * RelaySealer output is compared byte for byte with OpenSSL used directly, and RelayOpener is
 * driven through each kind of refusal. Two make_relay_crypto halves exchange records both ways,
 * and rejected handshake frames are logged under a temporary directory.
 */
#include "net/relay_crypto.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "core/sha256.h"
#include "support/temp_dir.h"

namespace qx::net {
namespace {

RelayKey key_of(std::uint8_t fill) {
  RelayKey key;
  key.fill(fill);
  return key;
}

// Byte i is (7i + 1) mod 256, giving 1, 8, 15 and so on, so records of different lengths share a
// leading part.
Bytes counting(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}

// ChaCha20-Poly1305 straight through OpenSSL with the nonce laid out by hand: ciphertext and tag.
Bytes reference_seal(const RelayKey& key, const std::array<std::uint8_t, 12>& nonce,
                     const Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The 16-byte tag goes right after a ciphertext as long as the plaintext.
  Bytes out(plain.size() + 16);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &tail), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RelayKeyDerivation, HashesTheSecretFollowedByTheLabel) {
  std::array<std::uint8_t, 32> secret;
  for (std::size_t i = 0; i < secret.size(); ++i)
    secret[i] = static_cast<std::uint8_t>(i);
  // The 32 bytes 0 to 31 followed by the 24-byte label make the 56-byte input whose SHA-256 must
  // be the key.
  std::string input(secret.begin(), secret.end());
  input += "quorvex relay e2e key v1";
  ASSERT_EQ(input.size(), 56u);
  EXPECT_EQ(relay_e2e_key(secret), core::sha256_digest(input));
}

TEST(HandshakeFrame, CarriesTheMagicAndPrefix) {
  const HandshakeFrame frame{{0xde, 0xad, 0xbe, 0xef}};
  // Encoding puts the magic before the prefix, and parsing that encoding gives the prefix back.
  const auto bytes = frame.encode();
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{'Q', 'X', 'R', '1', 0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(parse_handshake_frame(bytes), frame.prefix);
}

TEST(HandshakeFrame, RejectsOtherShapesAndLogsTheirHead) {
  struct Case {
    std::string_view name;
    Bytes frame;
    std::string_view logged;
  };
  // Only the exact eight-byte frame with the right magic is accepted. The rejection line shows the
  // length and up to the first four bytes as text, with invalid UTF-8 mended rather than copied.
  const Case cases[] = {
      {"nine bytes", {'Q', 'X', 'R', '1', 1, 2, 3, 4, 5}, "(len 9, head QXR1)"},
      {"other magic", {'Q', 'X', 'R', '2', 1, 2, 3, 4}, "(len 8, head QXR2)"},
      {"invalid UTF-8 head",
       {0xff, 'X', 0xe2, 0x82, 1, 2, 3, 4},
       "(len 8, head \xef\xbf\xbdX\xef\xbf\xbd)"},
      {"short", {'Q', 'X'}, "(len 2, head QX)"},
      {"empty", {}, "(len 0, head )"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_handshake_frame(c.frame, dir.path()),
              std::unexpected(RelayCryptoError::BadHandshakeFrame));
    EXPECT_EQ(handshake_rejection_line(c.frame),
              fmt::format("relay crypto: handshake frame rejected {}: relay crypto: bad crypto "
                          "handshake frame",
                          c.logged));
  }
  // The checks also append their rejection lines to logs/engine.log under the given directory.
  const std::string log = read_all(dir.path() / "logs" / "engine.log");
  EXPECT_NE(log.find("handshake frame rejected (len 9, head QXR1)"), std::string::npos) << log;
  EXPECT_NE(log.find("(len 0, head )"), std::string::npos) << log;
}

TEST(RelaySealer, LaysOutPrefixCounterCiphertextAndTag) {
  const RelayKey key = key_of(0x42);
  RelaySealer sealer(key, {9, 8, 7, 6});
  const Bytes plain = counting(100);
  sealer.seal(plain);  // counter 0
  const Bytes record = sealer.seal(plain);

  // The second seal uses counter 1, so its nonce is the prefix followed by the counter as eight
  // big-endian bytes. The record is that nonce, then the reference's ciphertext and tag.
  const std::array<std::uint8_t, 12> nonce = {9, 8, 7, 6, 0, 0, 0, 0, 0, 0, 0, 1};
  Bytes expected(nonce.begin(), nonce.end());
  const Bytes body = reference_seal(key, nonce, plain);
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(record, expected);
  EXPECT_EQ(sealer.counter(), 2u);
}

TEST(RelayRecords, OpenInOrderAcrossSizes) {
  const RelayKey key = key_of(1);
  RelaySealer sealer(key, {1, 2, 3, 4});
  RelayOpener opener(key, NoncePrefix{1, 2, 3, 4});
  // Sizes around 64 bytes and up to 16 KiB each open to the same plaintext, and the seven records
  // leave the opener's counter at 7.
  for (std::size_t n : {1u, 2u, 63u, 64u, 65u, 1000u, 16'384u}) {
    SCOPED_TRACE(n);
    const Bytes plain = counting(n);
    EXPECT_EQ(opener.open(sealer.seal(plain)), plain);
  }
  EXPECT_EQ(opener.counter(), 7u);
}

TEST(RelayRecords, RefusalsInCheckOrder) {
  const RelayKey key = key_of(5);
  const NoncePrefix peer{0xa0, 0xa1, 0xa2, 0xa3};
  RelaySealer sealer(key, peer);
  const Bytes first = sealer.seal(counting(40));
  const Bytes second = sealer.seal(counting(40));

  // Byte 20 lies past the 12-byte nonce, in the ciphertext. The last byte is in the tag, and byte
  // 0 is in the nonce prefix.
  Bytes flipped_body = first;
  flipped_body[20] ^= 0x01;
  Bytes flipped_tag = first;
  flipped_tag.back() ^= 0x80;
  Bytes other_prefix = first;
  other_prefix[0] ^= 0x01;

  struct Case {
    std::string_view name;
    std::optional<NoncePrefix> prefix;
    RelayKey key;
    std::vector<Bytes> records;  // all but the last must open
    RelayCryptoError error;
  };
  // A missing peer prefix refuses any record. A record needs 28 bytes, a 12-byte nonce plus a
  // 16-byte tag, so 27 is too short. A replay, a repeat and a skip all break the counter sequence.
  // Flipped bits and a different key only fail authentication.
  const Case cases[] = {
      {"before the handshake", std::nullopt, key, {first}, RelayCryptoError::RecordBeforeHandshake},
      {"27 bytes", peer, key, {Bytes(27, 0)}, RelayCryptoError::RecordTooShort},
      {"another prefix", peer, key, {other_prefix}, RelayCryptoError::NoncePrefixMismatch},
      {"replayed after the next", peer, key, {first, second, first}, RelayCryptoError::OutOfOrder},
      {"repeated", peer, key, {first, first}, RelayCryptoError::OutOfOrder},
      {"one skipped", peer, key, {second}, RelayCryptoError::OutOfOrder},
      {"flipped ciphertext bit", peer, key, {flipped_body}, RelayCryptoError::AeadFailed},
      {"flipped tag bit", peer, key, {flipped_tag}, RelayCryptoError::AeadFailed},
      {"key of another pair token", peer, key_of(6), {first}, RelayCryptoError::AeadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayOpener opener(c.key, c.prefix);
    for (std::size_t i = 0; i + 1 < c.records.size(); ++i)
      ASSERT_TRUE(opener.open(c.records[i]));
    // out starts non-empty to show that a refusal leaves it empty.
    Bytes out{1, 2, 3};
    EXPECT_EQ(opener.open_into(c.records.back(), out), std::unexpected(c.error));
    EXPECT_TRUE(out.empty());
  }
}

TEST(RelayRecords, DisplayFormsOfTheErrors) {
  EXPECT_EQ(relay_crypto_error_display(RelayCryptoError::OutOfOrder),
            "relay crypto: record out of order (nonce counter mismatch)");
  EXPECT_EQ(relay_crypto_error_display(RelayCryptoError::AeadFailed),
            "relay crypto: AEAD verification failed (wrong key or tampered record)");
}

TEST(RelayCrypto, BothSidesOfAHandshakeTalkBothWays) {
  const auto a_prefix = make_nonce_prefix();
  const auto b_prefix = make_nonce_prefix();
  ASSERT_TRUE(a_prefix && b_prefix);
  const RelayKey key = key_of(9);
  // Each side seals with its own prefix and opens with the other's, so records cross in both
  // directions.
  RelayCrypto a = make_relay_crypto(key, *a_prefix, *b_prefix);
  RelayCrypto b = make_relay_crypto(key, *b_prefix, *a_prefix);
  EXPECT_EQ(b.opening.open(a.sealing.seal(counting(10))), counting(10));
  EXPECT_EQ(a.opening.open(b.sealing.seal(counting(20))), counting(20));
  // One side's records never open as the other direction's.
  if (*a_prefix != *b_prefix) {
    EXPECT_EQ(a.opening.open(a.sealing.seal(counting(5))),
              std::unexpected(RelayCryptoError::NoncePrefixMismatch));
  }
}

}  // namespace
}  // namespace qx::net
