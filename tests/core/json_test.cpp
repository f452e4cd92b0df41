/*
 * Tests the JSON reader and pretty writer. parse_json returns either a value or an error text, and
 * the writer formats numbers positionally and escapes strings. Round trips through to_pretty_json
 * and parse_json check that written output reads back equal, and JsonValue's lookup and building
 * helpers are exercised.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qx::core {
namespace {

TEST(ParseJson, ErrorTextsAndOffsets) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;
  };
  // Error texts are compared exactly. Structural errors carry the byte offset where reading
  // stopped, past any blanks: {"a" 1} stops at byte 5, the 1, and nulls at byte 4, the s. Number,
  // string and UTF-8 errors carry no offset.
  const Case cases[] = {
      {"empty", "", "unexpected end of input"},
      {"blanks only", " \t\r\n", "unexpected end of input"},
      {"member value missing", R"({"a":)", "unexpected end of input"},
      {"array after comma", "[1,", "unexpected end of input"},
      {"comma before bracket", "[1,]", "invalid value at byte 3"},
      {"stray character", "  x", "invalid value at byte 2"},
      {"blank instead of colon", R"({"a" 1})", "expected ':' at byte 5"},
      {"key is a number", "{1:2}", "expected string at byte 1"},
      {"open object", "{", "expected string at byte 1"},
      {"comma before brace", R"({"a":1,})", "expected string at byte 7"},
      {"two values", "1 2", "trailing characters at byte 2"},
      {"literal with tail", "nulls", "trailing characters at byte 4"},
      {"short literal", "tru", "invalid literal at byte 0"},
      {"wrong literal in array", "[fals]", "invalid literal at byte 1"},
      {"missing array comma", "[1 2]", "expected ',' or ']' at byte 3"},
      {"open array", "[1", "expected ',' or ']' at byte 2"},
      {"missing member comma", R"({"a":1 "b":2})", "expected ',' or '}' at byte 7"},
      {"open object after member", R"({"a":1)", "expected ',' or '}' at byte 6"},
      {"minus inside", "1-2", "invalid number"},
      {"two points", "1.2.3", "invalid number"},
      {"lone minus", "-", "invalid number"},
      {"two signs", "+-1", "invalid number"},
      {"lone point", ".", "invalid number"},
      {"exponent only", "e5", "invalid number"},
      {"open exponent", "1e", "invalid number"},
      {"unterminated", R"("abc)", "unterminated string"},
      {"escaped closing quote", R"("\")", "unterminated string"},
      {"bad utf-8", "\"\xff\"", "invalid utf-8"},
      {"overlong utf-8", "\"\xc0\xaf\"", "invalid utf-8"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "invalid utf-8"},
      {"unknown escape", R"("\x")", "invalid escape"},
      {"short u escape", R"("\u12")", "bad \\u escape"},
      {"non-hex u escape", R"("\u12g4")", "bad \\u escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = parse_json(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(ParseJson, NumbersFollowTheDecimalFloatForm) {
  struct Case {
    std::string_view text;
    double value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The reader accepts more than JSON does: a plus sign, leading zeros, and a bare leading or
  // trailing point. Out-of-range magnitudes become infinity or zero rather than an error;
  // 0.00001e400 is 1e395, still beyond double.
  const Case cases[] = {{"0", 0},       {"-12", -12},     {"+1", 1},          {"007", 7},
                        {".5", 0.5},    {"5.", 5},        {"2.5E-3", 0.0025}, {"1e+2", 100},
                        {"1e999", inf}, {"-1e999", -inf}, {"1e-999", 0},      {"0.00001e400", inf}};
  for (const auto& c : cases) {
    const auto result = parse_json(c.text);
    ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error();
    EXPECT_EQ(result->as_number(), c.value) << c.text;
  }
  // Negative zero keeps its sign bit even though it compares equal to 0.
  EXPECT_TRUE(std::signbit(*parse_json("-0")->as_number()));
}

TEST(ParseJson, StringsDecodeEscapesAndKeepRawText) {
  struct Case {
    std::string text;
    std::string value;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9")", "é\u00e9"},
      {R"("caf\u00e9 ok")", "café ok"},
      {R"("\ud83d\ude00")", "\ufffd\ufffd"},   // surrogate halves are not paired
      {"\"tab\there\x01\"", "tab\there\x01"},  // raw control characters are accepted
      {"\"日本\"", "日本"},
  };
  for (const auto& c : cases) {
    const auto result = parse_json(c.text);
    ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error();
    ASSERT_TRUE(result->is_string());
    EXPECT_EQ(*result->as_string(), c.value) << c.text;
  }
}

TEST(ParseJson, ObjectsKeepOrderAndDuplicateKeys) {
  const auto doc = parse_json(" {\"b\": 1, \"a\": [true, false, null], \"b\": 2} \r\n");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const JsonValue::Object& members = *doc->as_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  // json_get returns the first member with the key, so the duplicate b reads as 1, yet the writer
  // still emits both members in order.
  EXPECT_EQ(json_get(*doc, "b")->as_number(), 1.0);
  EXPECT_EQ(*json_get(*doc, "a"), (JsonValue::Array{true, false, nullptr}));
  EXPECT_EQ(json_get(*doc, "c"), nullptr);
  EXPECT_EQ(to_pretty_json(*doc),
            "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    false,\n    null\n  ],\n  \"b\": 2\n}");
}

TEST(ParseJson, NestingIsBoundedSoHostileInputCannotExhaustTheStack) {
  const std::string deepest_allowed =
      std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(deepest_allowed).has_value());

  const std::string too_deep =
      std::string(kMaxJsonDepth, '[') + "{\"a\":1}" + std::string(kMaxJsonDepth, ']');
  // The object opens at byte kMaxJsonDepth, one level past the limit, so the offset shows the
  // limit is 512 levels. A million brackets must come back as an error instead of recursing that
  // deep.
  EXPECT_EQ(parse_json(too_deep).error(), "nesting too deep at byte 512");
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')).has_value());
}

TEST(WriteJson, NumberForms) {
  struct Case {
    double value;
    std::string_view text;
  };
  // -0.0 is written as 0, and values from 1e20 down to 1e-7 come out as plain digits without an
  // exponent, each reading back to the same double.
  const Case cases[] = {
      {3, "3"},
      {3.5, "3.5"},
      {-0.0, "0"},
      {-42, "-42"},
      {0.1, "0.1"},
      {1e15, "1000000000000000"},
      {999999999999999, "999999999999999"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {2.5e-7, "0.00000025"},
      {-1234.5678, "-1234.5678"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_pretty_json(c.value), c.text);
    EXPECT_EQ(parse_json(c.text)->as_number(), c.value == 0 ? 0.0 : c.value) << c.text;
  }
  // The longest forms stay positional and still read back exactly.
  for (double extreme :
       {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
        -std::numeric_limits<double>::min()}) {
    // The largest finite double writes as over 300 digits and the smallest denormal as a long
    // fraction, yet neither may use an exponent and both must read back exactly.
    const std::string text = to_pretty_json(extreme);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    EXPECT_EQ(parse_json(text)->as_number(), extreme) << text;
  }
}

TEST(WriteJson, NonFiniteNumberKeepsTheDocumentReadable) {
  const auto doc = parse_json(R"({"machines": [{"id": "m1", "x": 1e999}]})");
  ASSERT_TRUE(doc.has_value());
  // 1e999 parses as infinity, which JSON cannot express, so the writer puts null in its place and
  // the rewritten document still parses; NaN is written the same way.
  const std::string written = to_pretty_json(*doc);
  const auto reread = parse_json(written);
  ASSERT_TRUE(reread.has_value()) << written;
  const JsonValue& machine = json_get(*reread, "machines")->as_array()->at(0);
  EXPECT_EQ(json_get_string(machine, "id"), "m1");
  EXPECT_TRUE(json_get(machine, "x")->is_null());
  EXPECT_EQ(to_pretty_json(std::nan("")), "null");
}

TEST(WriteJson, StringEscapes) {
  EXPECT_EQ(to_pretty_json("q\"b\\t\tc\x01"
                           "d\b\f\n\r\x1f/\x7f é"),
            R"("q\"b\\t\tc\u0001d\u0008\u000c\n\r\u001f/)"
            "\x7f é\"");
  std::string out = "key: ";
  // write_json_string appends to the buffer rather than replacing it, and an empty string still
  // gets both quotes.
  write_json_string("", out);
  EXPECT_EQ(out, "key: \"\"");
}

TEST(WriteJson, PrettyLayoutAtDepth) {
  const JsonValue doc = json_object({
      {"empty_list", JsonValue::Array{}},
      {"empty_map", JsonValue::Object{}},
      {"list", JsonValue::Array{1, json_object({{"k", "v"}})}},
  });
  // Containers indent two spaces per level, and empty ones stay on one line.
  EXPECT_EQ(to_pretty_json(doc),
            "{\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    }\n"
            "  ]\n"
            "}");
  std::string nested;
  // The middle argument is the starting depth: at 2 the element is indented six spaces and the
  // closing bracket four, as if nested two levels inside a larger document.
  write_json(JsonValue::Array{true}, 2, nested);
  EXPECT_EQ(nested, "[\n      true\n    ]");
  EXPECT_EQ(parse_json(to_pretty_json(doc)), doc);
}

TEST(JsonValue, AccessorsAndBuilders) {
  JsonValue doc;
  EXPECT_TRUE(doc.is_null());
  // set on a null value turns it into an object. It returns a reference to the stored value, which
  // is how the flags array gets its element below.
  doc.set("name", json_string("a"));
  doc.set("count", 2);
  doc.set("name", "b");  // replaces the first member of that name
  doc.set("flags", JsonValue::Array{}).push_back(true);
  EXPECT_EQ(doc.as_object()->size(), 3u);
  EXPECT_EQ(json_get_string(doc, "name"), "b");
  // json_get_string yields nullopt for a member that is not a string, and the _or form gives the
  // fallback also when the value is not an object.
  EXPECT_EQ(json_get_string(doc, "count"), std::nullopt);
  EXPECT_EQ(json_get_string_or(doc, "count", "none"), "none");
  EXPECT_EQ(json_get_string_or(JsonValue(3), "name", "none"), "none");
  EXPECT_EQ(doc.find("count")->as_number(), 2.0);
  EXPECT_EQ(doc.find("count")->as_bool(), std::nullopt);
  EXPECT_EQ(doc.find("flags")->as_array()->size(), 1u);
  EXPECT_EQ(JsonValue(7).find("x"), nullptr);
  EXPECT_EQ(JsonValue("s").as_number(), std::nullopt);
}

}  // namespace
}  // namespace qx::core
