/*
 * Checks the store that remembers which nonce prefixes each relay pair has used. The store lives
 * in a file under the directory passed to every call, so what one call records, a later call sees.
 * The tests cover fresh and replayed prefixes per pair key, the file's mode and contents, eviction
 * of old prefixes and of least recently used pairs, and the result when the file cannot be
 * written.
 */
#include "engine/relay/seen_prefixes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/private_file.h"
#include "support/temp_dir.h"

namespace qx::engine {
namespace {

// Every byte of the key is n, so different values of n give different pair keys.
net::RelayKey key_number(std::uint8_t n) {
  net::RelayKey key{};
  key.fill(n);
  return key;
}

// Spreads n over four bytes, most significant first: 0x01020304 gives {1, 2, 3, 4} and 7 gives {0,
// 0, 0, 7}.
net::NoncePrefix prefix_number(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

TEST(SeenPrefixes, RefusesAPrefixSeenForThePairAcrossRestartsOnly) {
  test::TempDir dir{"qx-prefixes"};
  const auto key = key_number(1);
  // prefix_seen only reads, so calling it twice leaves the store as it was.
  EXPECT_FALSE(prefix_seen(dir.path(), key, prefix_number(7)));
  EXPECT_FALSE(prefix_seen(dir.path(), key, prefix_number(7))) << "looking remembers nothing";
  EXPECT_EQ(check_and_remember_prefix(dir.path(), key, prefix_number(7)), PrefixCheck::Fresh);
  EXPECT_TRUE(prefix_seen(dir.path(), key, prefix_number(7)));
  EXPECT_EQ(check_and_remember_prefix(dir.path(), key, prefix_number(7)), PrefixCheck::Replayed);
  EXPECT_EQ(check_and_remember_prefix(dir.path(), key, prefix_number(8)), PrefixCheck::Fresh);
  // The same prefix under another pair's key is another nonce sequence.
  EXPECT_EQ(check_and_remember_prefix(dir.path(), key_number(2), prefix_number(7)),
            PrefixCheck::Fresh);

#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat(seen_prefixes_path(dir.path()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
  const std::string text = core::read_text_file(seen_prefixes_path(dir.path())).value();
  // key_number(1) is all 1 bytes, so a hex spelling of it would contain this text.
  EXPECT_EQ(text.find("01010101"), std::string::npos) << "the key never goes into the file";
}

TEST(SeenPrefixes, KeepsTheNewestPrefixesOfTheMostRecentPairs) {
  EXPECT_EQ(SeenPrefixLimits{}.per_pair, 4096u);
  EXPECT_EQ(SeenPrefixLimits{}.pairs, 16u);
  const SeenPrefixLimits small{.per_pair = 8, .pairs = 3};
  test::TempDir dir{"qx-prefixes"};
  const auto key = key_number(1);
  const auto check = [&](const net::RelayKey& k, std::uint32_t n) {
    return check_and_remember_prefix(dir.path(), k, prefix_number(n), small);
  };
  // Prefixes 0 through 8 are nine, one more than per_pair, so 0 drops out and 1 through 8 remain.
  for (std::uint32_t n = 0; n <= small.per_pair; ++n)
    ASSERT_EQ(check(key, n), PrefixCheck::Fresh);
  EXPECT_EQ(check(key, small.per_pair), PrefixCheck::Replayed);
  EXPECT_EQ(check(key, 0), PrefixCheck::Fresh) << "the oldest was let go";

  // Keys 2, 3 and 4 add three newer pairs; with room for only 3, key 1, the least recently used,
  // is dropped with its prefixes.
  for (std::uint8_t n = 2; n < 2 + small.pairs; ++n)
    check(key_number(n), 1);
  EXPECT_EQ(check(key, 5), PrefixCheck::Fresh) << "the least recently used pair was let go";
}

TEST(SeenPrefixes, AFileThatCannotBeWrittenStillLetsTheSessionThrough) {
  test::TempDir dir{"qx-prefixes"};
  // A plain file stands where the directory should be, so the store's file cannot be written; the
  // result is NotStored rather than Fresh or Replayed.
  ASSERT_TRUE(core::write_text_file(dir.path() / "plain", "x"));
  EXPECT_EQ(check_and_remember_prefix(dir.path() / "plain", key_number(1), prefix_number(1)),
            PrefixCheck::NotStored);
}

}  // namespace
}  // namespace qx::engine
