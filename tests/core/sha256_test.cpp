/*
 * Tests SHA-256 against published vectors and against OpenSSL's EVP_Digest, once for every block
 * compression function this processor can run. digest_with drives update_with and finalize_with
 * with an explicitly chosen function, so the portable and hardware paths are each checked no
 * matter which one the public functions select. The length, split and random-piece tests exercise
 * buffering across block boundaries; the remaining tests check finalize without consuming the
 * state, hardware selection and whole-digest comparison.
 */
#include "core/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/hex.h"
#include "core/sha256_backend.h"

namespace qx::core {
namespace {

using sha256_detail::CompressFn;

struct Path {
  const char* name;
  CompressFn compress;
};

// Every block function this processor can run; each must agree with the reference.
std::vector<Path> available_paths() {
  // The portable function is always tested; the hardware one is added only when hardware_compress
  // returns a non-null pointer.
  std::vector<Path> paths = {{"portable", &sha256_detail::compress_portable}};
  if (CompressFn hardware = sha256_detail::hardware_compress())
    paths.push_back({"hardware", hardware});
  return paths;
}

Sha256Digest reference_digest(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // EVP_Digest returns 1 on success.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr),
            1);
  return digest;
}

Sha256Digest digest_with(const Path& path, std::span<const std::uint8_t> bytes) {
  Sha256State state;
  sha256_detail::update_with(state, bytes, path.compress);
  return sha256_detail::finalize_with(state, path.compress);
}

Bytes random_bytes(std::size_t size, std::mt19937& rng) {
  Bytes bytes(size);
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Empty input, one block, the two-block 448-bit and 896-bit messages, and a million bytes.
TEST(Sha256, PublishedVectors) {
  struct Vector {
    std::string message;
    std::string_view digest;
  };
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "op"
       "qrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Path& path : available_paths()) {
    SCOPED_TRACE(path.name);
    for (const auto& v : vectors) {
      SCOPED_TRACE(v.message.substr(0, 16));
      EXPECT_EQ(hex_encode(digest_with(path, as_bytes(v.message))), v.digest);
    }
  }
  // Checks the public entry point, which uses whichever function is active.
  EXPECT_EQ(hex_encode(sha256_digest("abc")), vectors[1].digest);
}

TEST(Sha256, EveryLengthAroundThePaddingBoundaries) {
  std::mt19937 rng(1);
  const Bytes data = random_bytes(300, rng);
  for (const Path& path : available_paths()) {
    SCOPED_TRACE(path.name);
    // Every length up to 300 crosses the padding boundaries. 55 bytes plus the 0x80 byte and the
    // 8-byte length fill exactly one 64-byte block, while 56 bytes need a second.
    for (std::size_t length = 0; length <= data.size(); ++length) {
      const std::span<const std::uint8_t> prefix(data.data(), length);
      ASSERT_EQ(digest_with(path, prefix), reference_digest(prefix)) << "length " << length;
    }
  }
}

TEST(Sha256, StreamingSplitAtEveryBoundaryMatchesOneShot) {
  std::mt19937 rng(2);
  const Bytes data = random_bytes(200, rng);
  const Sha256Digest expected = reference_digest(data);
  for (const Path& path : available_paths()) {
    SCOPED_TRACE(path.name);
    // Splits at 0 and at the full size include empty updates; the bytewise loop feeds one byte per
    // call.
    for (std::size_t split = 0; split <= data.size(); ++split) {
      Sha256State state;
      sha256_detail::update_with(state, {data.data(), split}, path.compress);
      sha256_detail::update_with(state, {data.data() + split, data.size() - split}, path.compress);
      ASSERT_EQ(sha256_detail::finalize_with(state, path.compress), expected) << "split " << split;
    }
    Sha256State bytewise;
    for (std::uint8_t b : data)
      sha256_detail::update_with(bytewise, {&b, 1}, path.compress);
    EXPECT_EQ(sha256_detail::finalize_with(bytewise, path.compress), expected);
  }
}

TEST(Sha256, RandomBuffersInRandomPiecesMatchOpenSsl) {
  std::mt19937 rng(3);
  for (const Path& path : available_paths()) {
    SCOPED_TRACE(path.name);
    for (int round = 0; round < 40; ++round) {
      const Bytes data = random_bytes(rng() % 70'000, rng);
      Sha256State state;
      for (std::size_t at = 0; at < data.size();) {
        // Pieces range from 0 to 4999 bytes, so empty updates and block-straddling pieces mix at
        // random.
        const std::size_t piece = std::min<std::size_t>(rng() % 5000, data.size() - at);
        sha256_detail::update_with(state, {data.data() + at, piece}, path.compress);
        at += piece;
      }
      ASSERT_EQ(sha256_detail::finalize_with(state, path.compress), reference_digest(data));
    }
  }
}

TEST(Sha256, FinalizingACopyLeavesTheRunningStateUsable) {
  Sha256State state;
  sha256_update(state, "ab");
  // Finalizing does not consume the state: after the digest of "ab", appending "c" yields the
  // digest of "abc".
  EXPECT_EQ(sha256_finalize(state), sha256_digest("ab"));
  sha256_update(state, "c");
  EXPECT_EQ(sha256_finalize(state), sha256_digest("abc"));
}

TEST(Sha256, HardwarePathRunsWhenTheProcessorHasIt) {
  if (!sha256_detail::hardware_compress()) GTEST_SKIP() << "no SHA extensions on this processor";
  // When hardware support exists it must be the function actually selected.
  EXPECT_EQ(sha256_detail::active_compress(), sha256_detail::hardware_compress());
}

TEST(Sha256Matches, ComparesTheWholeDigest) {
  const Sha256Digest digest = sha256_digest("pair token");
  EXPECT_TRUE(sha256_matches(as_bytes("pair token"), digest));
  // Flipping one bit in the first, a middle or the last byte must each cause a mismatch.
  for (std::size_t at : {0u, 15u, 31u}) {
    Sha256Digest wrong = digest;
    wrong[at] ^= 0x01;
    EXPECT_FALSE(sha256_matches(as_bytes("pair token"), wrong)) << "byte " << at;
  }
}

}  // namespace
}  // namespace qx::core
