/*
 * These tests check the JSON reply helpers, the parsing of engine log lines, the reading of the
 * log with its count limits, and the handling of a log that is missing, unreadable, a FIFO, or
 * sits beside a planted link. Each log test writes into its own temporary folder through
 * engine_log_path.
 */
#include "shell/replies.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/engine_log.h"
#include "core/private_file.h"
#include "shell/log_commands.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace qx::shell {
namespace {

TEST(Replies, EscapeAndBuilders) {
  EXPECT_EQ(json_escape_string("a\tb\"c\\d\n\r\x01é"), "a\\tb\\\"c\\\\d\\n\\r\\u0001é");
  // The builders pretty-print with two-space indentation. Numbers stay unquoted, as seconds_left
  // shows.
  EXPECT_EQ(status_json("connected"), "{\n  \"status\": \"connected\"\n}");
  EXPECT_EQ(json_object_from_pairs({{"code", "123456"}, {"seconds_left", 42}}),
            "{\n  \"code\": \"123456\",\n  \"seconds_left\": 42\n}");
}

TEST(ReadLogs, SplitsTimeStampFromText) {
  struct Case {
    std::string_view line;
    std::uint64_t ts;
    std::string_view text;
  };
  // Only a bracket of digits, with an optional leading '+', becomes the timestamp, and the spaces
  // after it are dropped. A sign of '-', letters, an empty bracket or a missing ']' leave ts at 0
  // and keep the whole line as text.
  const Case cases[] = {
      {"[1700000000] engine started", 1700000000, "engine started"},
      {"[+12]   spaced", 12, "spaced"},
      {"[-12] minus", 0, "[-12] minus"},
      {"[abc] letters", 0, "[abc] letters"},
      {"[] empty", 0, "[] empty"},
      {"[12 no close", 0, "[12 no close"},
      {"plain line", 0, "plain line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const LogEntry entry = parse_log_line(c.line);
    EXPECT_EQ(entry.ts, c.ts);
    EXPECT_EQ(entry.text, c.text);
  }
}

TEST(ReadLogs, LimitsCountsAndBlankLines) {
  test::TempDir dir;
  std::string log;
  // There are 2500 CRLF lines. The trailing blank lines that follow are not counted, so total
  // stays 2500.
  for (int i = 1; i <= 2500; ++i)
    log += "[" + std::to_string(i) + "] line " + std::to_string(i) + "\r\n";
  log += "   \n\n";
  ASSERT_TRUE(core::write_text_file(core::engine_log_path(dir.path()), log));

  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t entries;
  };
  // A limit of 0 still returns 1 entry, 5000 is capped at 2000, no limit defaults to 500, and 3
  // gives 3. In every case the newest line comes last.
  for (const Case c : {Case{0, 1}, Case{5000, 2000}, Case{std::nullopt, 500}, Case{3, 3}}) {
    const auto reply = nlohmann::json::parse(read_logs_json(dir.path(), c.limit));
    EXPECT_EQ(reply["total"], 2500);
    ASSERT_EQ(reply["entries"].size(), c.entries);
    EXPECT_EQ(reply["entries"].back()["text"], "line 2500");
    EXPECT_EQ(reply["entries"].back()["ts"], 2500);
  }
  const std::string compact = read_logs_json(dir.path(), 1);
  // Unlike the pretty builders, the log reply is compact, and each entry carries a category right
  // after ts.
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_NE(compact.find(R"("entries":[{"ts":2500,"category":")"), std::string::npos);
}

TEST(ReadLogs, MissingOrBrokenLogReadsAsEmpty) {
  test::TempDir dir;
  auto reply = nlohmann::json::parse(read_logs_json(dir.path(), std::nullopt));
  EXPECT_EQ(reply["total"], 0);
  EXPECT_TRUE(reply["entries"].empty());
  // A missing log still reports the path where it is expected.
  EXPECT_EQ(reply["path"], core::engine_log_path(dir.path()).string());

  // One line of 0xff 0xfe bytes makes the whole file read as empty, not just that line.
  ASSERT_TRUE(core::write_text_file(core::engine_log_path(dir.path()), "[1] ok\n\xff\xfe\n"));
  reply = nlohmann::json::parse(read_logs_json(dir.path(), std::nullopt));
  EXPECT_EQ(reply["total"], 0);
}

#ifndef _WIN32
// A FIFO planted as the log blocks neither command; an export never writes through a link
// planted under its own name.
TEST(ReadLogs, PlantedFifoOrLinkIsRefused) {
  test::TempDir dir;
  const std::filesystem::path log = core::engine_log_path(dir.path());
  std::filesystem::create_directories(log.parent_path());
  // Each call is expected to return with a FIFO sitting at the log's path. Reading yields total 0,
  // and export fails.
  ASSERT_TRUE(test::make_fifo(log));
  std::string reply;
  EXPECT_TRUE(test::finishes_beside_fifo(log, [&] { reply = read_logs_json(dir.path(), 10); }));
  EXPECT_EQ(nlohmann::json::parse(reply)["total"], 0);
  std::expected<std::filesystem::path, std::string> exported;
  EXPECT_TRUE(test::finishes_beside_fifo(log, [&] { exported = export_logs(dir.path(), 7); }));
  EXPECT_FALSE(exported);

  std::filesystem::remove(log);
  ASSERT_TRUE(core::write_text_file(log, "[1] line\n"));
  test::TempDir elsewhere;
  ASSERT_TRUE(core::write_text_file(elsewhere / "victim", "precious"));
  // The link sits where export number 8 writes, beside the log. Export must replace it with a
  // regular file and leave the link's target untouched.
  std::filesystem::create_symlink(elsewhere / "victim", log.parent_path() / "engine-export-8.log");
  exported = export_logs(dir.path(), 8);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(core::read_text_file(elsewhere / "victim").value(), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(*exported));
  EXPECT_EQ(core::read_text_file(*exported).value(), "[1] line\n");
}
#endif

}  // namespace
}  // namespace qx::shell
