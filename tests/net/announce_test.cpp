/*
 * Table-driven checks of the announcement line. Well-formed lines must parse into the expected
 * Announce, malformed ones must yield nothing, and a formatted Announce must parse back unchanged.
 */
#include "net/announce.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::net {
namespace {

using core::OsKind;

// One accepted case: a label for the failure trace, the input line, and the Announce it must give.
// The braces of `want` follow the order id, name, width, height, port, os.
struct GoodLine {
  std::string_view name;
  std::string line;
  Announce want;
};

TEST(ParseAnnounceLine, ReadsWellFormedLines) {
  // The resolution is optional: a token that does not read as WxH, such as "1920x", stays in the
  // name. Trailing blanks, including U+3000, are dropped, but spaces inside the name are kept. 64
  // bytes of id and 128 of name are the largest accepted sizes.
  const GoodLine cases[] = {
      {"resolution and a name with a space",
       "QXAN/1 pc-1 windows 24801 1920x1080 Office PC",
       {"pc-1", "Office PC", 1920, 1080, 24801, OsKind::Windows}},
      {"no resolution, two-word name",
       "QXAN/1 pc-1 linux 24801 Office PC",
       {"pc-1", "Office PC", 0, 0, 24801, OsKind::Linux}},
      {"no resolution, one-word name",
       "QXAN/1 pc-1 linux 24801 Office",
       {"pc-1", "Office", 0, 0, 24801, OsKind::Linux}},
      {"trailing line break and blanks",
       "QXAN/1 m macos 7 1x2 Mac \r\n \t",
       {"m", "Mac", 1, 2, 7, OsKind::Macos}},
      {"trailing Unicode space",
       "QXAN/1 m macos 7 1x2 Mac\u3000",
       {"m", "Mac", 1, 2, 7, OsKind::Macos}},
      {"plus signs", "QXAN/1 m linux +24801 +3x+4 n", {"m", "n", 3, 4, 24801, OsKind::Linux}},
      {"malformed resolution becomes part of the name",
       "QXAN/1 m linux 1 1920x n",
       {"m", "1920x n", 0, 0, 1, OsKind::Linux}},
      {"spaces inside the name stay",
       "QXAN/1 m linux 1 0x0 a  b",
       {"m", "a  b", 0, 0, 1, OsKind::Linux}},
      {"64-byte id, 128-byte name",
       "QXAN/1 " + std::string(64, 'i') + " linux 1 " + std::string(128, 'n'),
       {std::string(64, 'i'), std::string(128, 'n'), 0, 0, 1, OsKind::Linux}},
  };
  for (const auto& c : cases) {
    // ASSERT_TRUE inside the loop ends the whole test at the first line that fails to parse, so
    // later cases go unchecked.
    SCOPED_TRACE(c.name);
    const auto got = parse_announce_line(c.line);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseAnnounceLine, RefusesMalformedLines) {
  // The port must lie from 1 to 65535. The tag must be followed by exactly one space, and a name
  // must follow the port or resolution.
  const std::pair<std::string_view, std::string> cases[] = {
      {"resolution without a name", "QXAN/1 pc-1 windows 24801 1920x1080"},
      {"version 2", "QXAN/2 pc-1 windows 24801 1920x1080 Office"},
      {"os in capitals", "QXAN/1 pc-1 Windows 24801 1920x1080 Office"},
      {"port 0", "QXAN/1 pc-1 windows 0 1920x1080 Office"},
      {"port 70000", "QXAN/1 pc-1 windows 70000 1920x1080 Office"},
      {"port sign alone", "QXAN/1 pc-1 windows + Office"},
      {"negative port", "QXAN/1 pc-1 windows -5 Office"},
      {"65-byte id", "QXAN/1 " + std::string(65, 'i') + " linux 1 n"},
      {"129-byte name", "QXAN/1 i linux 1 " + std::string(129, 'n')},
      {"two spaces after the tag", "QXAN/1  pc-1 windows 24801 Office"},
      {"no name at all", "QXAN/1 pc-1 windows 24801"},
      {"leading blank", " QXAN/1 pc-1 windows 24801 Office"},
      {"not UTF-8", "QXAN/1 pc-1 windows 24801 \xff"},
      {"empty", ""},
  };
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_announce_line(line).has_value());
  }
}

TEST(FormatAnnounceLine, RoundTripsThroughTheParser) {
  const Announce a{"a1b2", "Work Station", 2560, 1440, 24801, OsKind::Linux};
  const std::string line = format_announce_line(a);
  // The formatter writes the resolution as WxH after the port and the name last, spaces included.
  EXPECT_EQ(line, "QXAN/1 a1b2 linux 24801 2560x1440 Work Station");
  EXPECT_EQ(parse_announce_line(line), a);
}

}  // namespace
}  // namespace qx::net
