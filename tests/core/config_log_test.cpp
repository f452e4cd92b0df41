/*
 * Checks config folder resolution, the engine log and log classification. The engine log tests
 * cover the line format, rotation at a size limit with numbered copies, and the refusal to write
 * through planted links, FIFOs or a file where the logs folder belongs. They also cover the
 * cutting of long text and whole lines under concurrent writers. The config folder check reports
 * what keeps a folder from being private and writable.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/config_dir.h"
#include "core/config_folder_check.h"
#include "core/engine_log.h"
#include "core/log_classify.h"
#include "core/private_file.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace qx::core {
namespace {

using test::ScopedEnv;

// Resolution order: QUORVEX_CONFIG_DIR as given, then APPDATA plus Quorvex, then an absolute
// XDG_CONFIG_HOME plus Quorvex, then HOME/.config/Quorvex. An empty or non-UTF-8 own variable is
// skipped, but an empty APPDATA still wins and yields the relative "Quorvex".
TEST(ConfigDir, ResolvesFromTheEnvironment) {
  struct Case {
    std::string_view name;
    std::optional<std::string> own, appdata, xdg, home;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"own variable as it stands", "/data/qx/", "/ad", "/x", "/h", "/data/qx/"},
      {"empty own variable ignored", "", "/ad", "/x", "/h", "/ad/Quorvex"},
      {"own variable not UTF-8 ignored", "/bad\xff", "/ad", "/x", "/h", "/ad/Quorvex"},
      {"appdata", std::nullopt, "/users/u/AppData/Roaming", "/x", "/h",
       "/users/u/AppData/Roaming/Quorvex"},
      {"empty appdata", std::nullopt, "", "/x", "/h", "Quorvex"},
      {"xdg without appdata", std::nullopt, std::nullopt, "/x/conf", "/h", "/x/conf/Quorvex"},
      {"relative xdg ignored", std::nullopt, std::nullopt, "conf", "/h", "/h/.config/Quorvex"},
      {"home without xdg", std::nullopt, std::nullopt, std::nullopt, "/home/f",
       "/home/f/.config/Quorvex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each ScopedEnv sets its variable for this row, or unsets it for nullopt, and the destructors
    // run at the end of each iteration.
    ScopedEnv own("QUORVEX_CONFIG_DIR", c.own), appdata("APPDATA", c.appdata),
        xdg("XDG_CONFIG_HOME", c.xdg), home("HOME", c.home);
    EXPECT_EQ(config_dir(), c.expected);
  }
}

// A marker stands for a missing or unreadable file, so a comparison fails instead of matching an
// empty string.
std::string read_all(const std::filesystem::path& path) {
  return read_text_file(path).value_or("<missing>");
}

TEST(EngineLog, AppendsTimestampedLinesWithControlCharactersReplaced) {
  test::TempDir dir;
  append_engine_log(dir.path(), "engine listening on 0.0.0.0:24801");
  append_engine_log(dir.path(), "curl said:\nline two\t\x1b[31mred\x7f \xc2\x9b end é");
  const std::string log = read_all(engine_log_path(dir.path()));
  EXPECT_EQ(engine_log_path(dir.path()), dir / "logs" / "engine.log");
  // Newline and tab become spaces, while ESC, DEL and the two-byte C1 character U+009B each become
  // a single '?'; "é" is kept.
  const std::regex expected(R"(\[\d+\] engine listening on 0\.0\.0\.0:24801\n)"
                            R"(\[\d+\] curl said: line two \?\[31mred\? \? end é\n)");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST(EngineLog, RotatesOnlyPastTheSizeLimit) {
  // A live log of exactly kEngineLogMaxBytes is appended to; only one byte more makes the append
  // rotate it to copy 1 first.
  for (const std::uintmax_t size : {kEngineLogMaxBytes, kEngineLogMaxBytes + 1}) {
    SCOPED_TRACE(size);
    test::TempDir dir;
    const auto live = engine_log_path(dir.path());
    // create_private_dirs returns a falsy value on success.
    ASSERT_FALSE(create_private_dirs(live.parent_path()));
    std::ofstream(live) << std::string(size, 'x');
    append_engine_log(dir.path(), "next");
    if (size == kEngineLogMaxBytes) {
      EXPECT_GT(std::filesystem::file_size(live), size);
      EXPECT_FALSE(std::filesystem::exists(engine_log_copy_path(dir.path(), 1)));
    } else {
      EXPECT_EQ(std::filesystem::file_size(engine_log_copy_path(dir.path(), 1)), size);
      EXPECT_TRUE(std::regex_match(read_all(live), std::regex(R"(\[\d+\] next\n)")));
    }
  }
}

// Rotation renames copies 1 and 2 to 2 and 3 and the live log to copy 1, and old copy 3 is
// dropped, so no copy 4 exists afterwards.
TEST(EngineLog, RotationShiftsCopiesAndDropsTheOldest) {
  test::TempDir dir;
  const auto live = engine_log_path(dir.path());
  ASSERT_FALSE(create_private_dirs(live.parent_path()));
  std::ofstream(live) << std::string(kEngineLogMaxBytes + 1, 'L');
  for (int copy = 1; copy <= 3; ++copy)
    std::ofstream(engine_log_copy_path(dir.path(), copy)) << copy;
  append_engine_log(dir.path(), "fresh");
  EXPECT_EQ(std::filesystem::file_size(engine_log_copy_path(dir.path(), 1)),
            kEngineLogMaxBytes + 1);
  EXPECT_EQ(read_all(engine_log_copy_path(dir.path(), 2)), "1");
  EXPECT_EQ(read_all(engine_log_copy_path(dir.path(), 3)), "2");
  EXPECT_FALSE(std::filesystem::exists(engine_log_copy_path(dir.path(), 4)));
  EXPECT_NE(read_all(live).find("fresh"), std::string::npos);
}

TEST(EngineLog, UnwritableFolderIsIgnored) {
  test::TempDir dir;
  // A regular file named logs blocks the folder; the append gives up silently and leaves that file
  // untouched.
  std::ofstream(dir / "logs") << "a file where the folder should be";
  append_engine_log(dir.path(), "lost line");
  EXPECT_EQ(read_all(dir / "logs"), "a file where the folder should be");
}

// Links planted as the log or its folder never take the lines elsewhere.
TEST(EngineLog, NeverWritesThroughAPlantedLink) {
  // A symlink as the log file is replaced by a regular file holding the line, and the link target
  // is not written; a symlinked logs folder receives nothing.
  test::TempDir dir;
  test::TempDir elsewhere;
  const std::filesystem::path target = elsewhere / "victim";
  std::ofstream(target) << "precious\n";
  std::filesystem::create_directories(dir / "logs");
  std::filesystem::create_symlink(target, engine_log_path(dir.path()));
  append_engine_log(dir.path(), "planted file link");
  EXPECT_EQ(read_all(target), "precious\n");
  EXPECT_FALSE(std::filesystem::is_symlink(engine_log_path(dir.path())));
  EXPECT_NE(read_all(engine_log_path(dir.path())).find("planted file link"), std::string::npos);

  test::TempDir linked;
  std::filesystem::create_directory_symlink(elsewhere.path(), linked / "logs");
  append_engine_log(linked.path(), "planted folder link");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "engine.log"));
}

#ifndef _WIN32
// A FIFO planted as the log must not block the program's first line (nor any later one).
TEST(EngineLog, NeverWritesIntoAPlantedFifo) {
  // The append must return even though opening a FIFO for writing could block without a reader;
  // afterwards the log path is a regular file, not a link or FIFO, holding the line.
  test::TempDir dir;
  std::filesystem::create_directories(dir / "logs");
  const std::filesystem::path log = engine_log_path(dir.path());
  ASSERT_TRUE(test::make_fifo(log));
  EXPECT_TRUE(test::finishes_beside_fifo(log, [&] { append_engine_log(dir.path(), "after fifo"); }));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(log)));
  EXPECT_NE(read_all(log).find("after fifo"), std::string::npos);
}
#endif

// log_excerpt keeps up to 200 characters by default and marks a cut with "…"; the limit counts
// characters, so "äöüß" cut at 2 keeps four bytes.
TEST(EngineLog, CutsLongTextAtCharacterBoundaries) {
  EXPECT_EQ(log_excerpt("short"), "short");
  EXPECT_EQ(log_excerpt(std::string(200, 'x')), std::string(200, 'x'));
  EXPECT_EQ(log_excerpt(std::string(201, 'x')), std::string(200, 'x') + "…");
  EXPECT_EQ(log_excerpt("äöüß", 2), "äö…");

  test::TempDir dir;
  // A 1 MiB line is cut so the written line, with its timestamp, stays under
  // kEngineLogMaxLineBytes plus 64 bytes, and the cut text ends in "…".
  append_engine_log(dir.path(), std::string(1 << 20, 'z'));
  const std::string log = read_all(engine_log_path(dir.path()));
  EXPECT_LT(log.size(), kEngineLogMaxLineBytes + 64);
  EXPECT_NE(log.find("z…\n"), std::string::npos);
}

// POSIX permission bits: who may write the folder is a matter of ACLs on Windows.
#ifndef _WIN32
TEST(ConfigFolderProblems, SaysWhatStopsTheFolderFromBeingPrivateAndWritable) {
  // The folder does not exist yet; the check creates it, finds nothing wrong and leaves no probe
  // file behind.
  test::TempDir dir;
  const auto folder = dir / "Quorvex";
  EXPECT_TRUE(config_folder_problems(folder).empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 0) << "no probe left";

  // World-writable gives exactly one problem; the read-and-search mode 0500 gives one "cannot be
  // written" problem, except as root.
  std::filesystem::permissions(folder, std::filesystem::perms(0777));
  auto problems = config_folder_problems(folder);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("other users can write to the configuration folder"),
            std::string::npos);

  if (::geteuid() != 0) {  // root writes anywhere
    std::filesystem::permissions(folder, std::filesystem::perms(0500));
    problems = config_folder_problems(folder);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("cannot be written"), std::string::npos);
    // Restoring 0700 also lets the temp folder be removed afterwards.
    std::filesystem::permissions(folder, std::filesystem::perms(0700));
  }
  std::ofstream(dir / "file") << "x";
  // A regular file at the folder's path is reported as a folder that cannot be created.
  problems = config_folder_problems(dir / "file");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("cannot be created"), std::string::npos);
}
#endif

// Eight threads each append 200 lines of 300 copies of their own letter; every line read back must
// be one writer's line, whole, and the count must be 8 × 200 = 1600.
TEST(EngineLog, ConcurrentWritersKeepLinesWhole) {
  test::TempDir dir;
  constexpr int kThreads = 8, kLines = 200;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&dir, t] {
        const std::string text = "worker " + std::to_string(t) + " " + std::string(300, 'a' + t);
        for (int i = 0; i < kLines; ++i)
          append_engine_log(dir.path(), text);
      });
    }
  }
  std::istringstream log(read_all(engine_log_path(dir.path())));
  // The back-reference requires all 300 letters to be the same, so interleaved writes would show
  // up as a mismatch.
  const std::regex line_form(R"(\[\d+\] worker (\d) ([a-h])\2{299})");
  int count = 0;
  for (std::string line; std::getline(log, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, line_form)) << line.substr(0, 80);
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// Category and level come from words in the line, matched case-insensitively, as "FAILED" and
// "UPDATE" show; the last row needs full Unicode lower-casing to find "worker".
TEST(LogClassify, CategoryAndLevelFromWords) {
  struct Case {
    std::string_view line;
    std::string_view category, level;
  };
  const Case cases[] = {
      {"[1700000000] controller session ended; will reconnect", "session", "warn"},
      {"[1] screen stream: capture unavailable (permission or headless), retrying quietly",
       "permission", "warn"},
      {"[1] relay auth failed", "relay", "error"},
      {"[1] engine listening on 0.0.0.0:24801", "engine", "info"},
      {"[1] pairing request accepted: peer-10-0-0-2", "pairing", "info"},
      {"[1] Download FAILED for UPDATE", "update", "error"},
      {"[1] pair code shown", "pairing", "info"},
      {"[1] devices_list: 3 machines", "account", "info"},
      {"[1] reconnect in 2 s", "session", "info"},
      {"[1] heartbeat timeout", "system", "warn"},
      {"[1] socket refused", "system", "error"},
      {"[1] \xe2\x84\xaaWORKER started", "engine", "info"},  // Kelvin sign lower-cases to k
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_category_text(log_category(c.line)), c.category) << c.line;
    EXPECT_EQ(log_level_text(log_level(c.line)), c.level) << c.line;
  }
}

}  // namespace
}  // namespace qx::core
