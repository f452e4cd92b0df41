/*
 * Tests small helpers: the hex codec, version parsing and ordering, trailing slash trimming, the
 * OS kind words, and nonce uniqueness.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "core/hex.h"
#include "core/nonce.h"
#include "core/os_kind.h"
#include "core/strings.h"
#include "core/version.h"

namespace qx::core {
namespace {

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  const Bytes bytes = {0x00, 0x0a, 0xff, 0x7f};
  EXPECT_EQ(hex_encode(bytes), "000aff7f");
  EXPECT_EQ(hex_decode("0aFf"), (Bytes{0x0a, 0xff}));
  EXPECT_EQ(hex_decode(hex_encode(bytes)), bytes);
  // Rejects empty input, odd lengths, non-hex characters and surrounding whitespace.
  for (std::string_view bad : {"", "abc", "0g", "zz", " 0a", "0a "}) {
    EXPECT_EQ(hex_decode(bad), std::nullopt) << "'" << bad << "'";
  }
}

TEST(ParseVersion, AcceptsOneToThreeNumericParts) {
  struct Case {
    std::string_view text;
    std::optional<Version> expected;
  };
  const Case cases[] = {
      {" v1.2.3 \t", Version{1, 2, 3}},
      {"1.4", Version{1, 4, 0}},
      {"v2", Version{2, 0, 0}},
      {"007.0.18446744073709551615", Version{7, 0, 18446744073709551615u}},
      {"1..2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"+1.2", std::nullopt},
      {"V1.0", std::nullopt},
      {"v", std::nullopt},
      {"", std::nullopt},
      {"1.", std::nullopt},
      {"vv1", std::nullopt},
      {"1.18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text), c.expected) << "'" << c.text << "'";
  }
  // Parts compare as numbers, so 9 sorts before 10.
  EXPECT_LT(*parse_version("1.9.9"), *parse_version("1.10"));
}

TEST(TrimTrailingSlashes, RemovesEveryTrailingSlash) {
  EXPECT_EQ(trim_trailing_slashes("https://a.example/api///"), "https://a.example/api");
  EXPECT_EQ(trim_trailing_slashes("https://a.example"), "https://a.example");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes(""), "");
}

TEST(OsKind, ParsesExactWordsOnly) {
  for (OsKind kind : {OsKind::Windows, OsKind::Macos, OsKind::Linux}) {
    EXPECT_EQ(parse_os_kind(os_kind_text(kind)), kind);
  }
  // The enumerator's value is pinned at 2.
  EXPECT_EQ(static_cast<int>(OsKind::Linux), 2);
  // Matching is case-sensitive, and the error quotes the input.
  EXPECT_EQ(parse_os_kind("Windows").error(), "unknown os 'Windows'");
  EXPECT_EQ(parse_os_kind("").error(), "unknown os ''");
}

TEST(MakeNonce, NoncesTakenBackToBackDiffer) {
  // A clock-based nonce would repeat within one clock tick; these come from the OS source.
  std::set<std::uint64_t> seen;
  // All 1000 nonces must differ.
  for (int i = 0; i < 1000; ++i)
    seen.insert(make_nonce());
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace qx::core
