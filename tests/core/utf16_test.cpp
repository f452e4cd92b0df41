/*
 * Tests text conversion between UTF-8, UTF-16 and UTF-16LE bytes, the repair of invalid input with
 * U+FFFD, truncation at a zero unit, and the text form of filesystem paths.
 */
#include "core/utf16.h"

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/path_text.h"
#include "core/utf8.h"

namespace qx::core {
namespace {

TEST(Utf16, RoundTripsEveryPlane) {
  const std::string text = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z";  // a é 中 😀 z
  const std::u16string units = utf8_to_utf16(text);
  // é and 中 take one unit each; 😀 needs the surrogate pair D83D DE00.
  EXPECT_EQ(units, (std::u16string{u'a', 0xe9, 0x4e2d, 0xd83d, 0xde00, u'z'}));
  EXPECT_EQ(utf16_to_utf8(units), text);
  EXPECT_EQ(utf16le_units(utf16le_bytes(units)), units);
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string utf8;
  };
  // Each unpaired surrogate becomes U+FFFD, written as EF BF BD, so the reversed pair gives two
  // replacements.
  const Case cases[] = {
      {"lone high", {u'x', 0xd800, u'y'}, "x\xef\xbf\xbdy"},
      {"lone low", {0xdc00}, "\xef\xbf\xbd"},
      {"high at end", {u'x', 0xdbff}, "x\xef\xbf\xbd"},
      {"reversed pair", {0xde00, 0xd83d}, "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16_to_utf8(c.units), c.utf8);
  }
}

TEST(Utf16, InvalidUtf8IsRepairedAndTextStopsAtZeroUnit) {
  EXPECT_EQ(utf8_to_utf16("a\xff"
                          "b"),
            (std::u16string{u'a', 0xfffd, u'b'}));
  // The text stops at the first zero unit.
  EXPECT_EQ(until_zero_unit(std::u16string_view(u"ab\0cd", 5)), u"ab");
  EXPECT_EQ(until_zero_unit(u"abc"), u"abc");
  // The odd trailing byte is dropped, so three bytes give the single unit A.
  EXPECT_EQ(utf16le_units(std::vector<std::uint8_t>{0x41, 0x00, 0x42}), u"A");
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSequence) {
  const std::string bad =
      "a\xe2\x82"
      "b\xc0\xaf\xf0\x9f\x98\x80";
  // The truncated E2 82 is one maximal sequence and gets one replacement. C0 and AF each get their
  // own, and the valid four-byte emoji passes through unchanged.
  EXPECT_EQ(lossy_utf8(as_bytes(bad)),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd\xf0\x9f\x98\x80");
}

TEST(PathText, NamesThatAreNotTextAreReplaced) {
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/r\xc3\xa9sum\xc3\xa9.txt")),
            "/tmp/r\xc3\xa9sum\xc3\xa9.txt");
  // A name byte that is not UTF-8 is replaced; valid non-ASCII names are kept as they are.
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/\xff.txt")), "/tmp/\xef\xbf\xbd.txt");
  EXPECT_EQ(path_from_text("/tmp/\xe4\xb8\xad").filename(), std::filesystem::path("\xe4\xb8\xad"));
}

}  // namespace
}  // namespace qx::core
