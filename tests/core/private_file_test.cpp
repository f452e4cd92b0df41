/*
 * Tests write_text_file and read_text_file. Writes create missing folders owner-only and leave the
 * file at mode 0600. They replace the target whole without leaving temporaries, and replace a
 * symbolic link rather than follow it. Failures come back as system error codes.
 */
#include "core/private_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qx::core {
namespace {

// lstat reports a link itself, not its target, and 07777 keeps the permission, setuid, setgid and
// sticky bits while dropping the file type.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sorted so that a leftover temporary file shows up as an extra name in an exact comparison.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteTextFile, CreatesOwnerOnlyFoldersAndFile) {
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto path = dir / "a" / "b" / "auth.json";
  ASSERT_TRUE(write_text_file(path, "{\n  \"token\": \"x\"\n}").has_value());
  EXPECT_EQ(read_text_file(path), "{\n  \"token\": \"x\"\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir.path()), 0755u);  // an existing folder keeps its permissions
}

TEST(WriteTextFile, ReplacesWholeFileAndLeavesNoTemporaryBehind) {
  test::TempDir dir;
  const auto path = dir / "settings.json";
  // Longer old content and mode 0644 show that the file is fully replaced and its mode reset.
  std::ofstream(path) << "an old and much longer content";
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_text_file(path, "new").has_value());
  EXPECT_EQ(read_text_file(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteTextFile, ReplacesALinkInsteadOfWritingThroughIt) {
  test::TempDir dir;
  const auto elsewhere = dir / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  std::filesystem::create_symlink(elsewhere, dir / "device.json");
  ASSERT_TRUE(write_text_file(dir / "device.json", "mine").has_value());
  EXPECT_EQ(read_text_file(elsewhere), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "device.json"));
  EXPECT_EQ(read_text_file(dir / "device.json"), "mine");
}

TEST(WriteTextFile, ReportsTheOperatingSystemError) {
  test::TempDir dir;
  std::ofstream(dir / "file") << "x";
  const auto result = write_text_file(dir / "file" / "settings.json", "{}");
  ASSERT_FALSE(result.has_value());
  // A regular file in the parent path makes creation fail with not_a_directory.
  EXPECT_EQ(result.error(), std::errc::not_a_directory);
  EXPECT_FALSE(result.error().message().empty());
  EXPECT_EQ(read_text_file(dir / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(WriteTextFile, ConcurrentWritersEachLeaveAWholeFile) {
  test::TempDir dir;
  const auto path = dir / "preauth.json";
  std::vector<std::string> texts;
  // The six writers use distinct lengths and letters, so any interleaved or cut-short result would
  // match none of the texts.
  for (int t = 0; t < 6; ++t)
    texts.push_back(std::string(10'000 + t, static_cast<char>('a' + t)));
  {
    // The jthreads join when the block ends, so the reads below see every write finished.
    std::vector<std::jthread> writers;
    for (const std::string& text : texts) {
      writers.emplace_back([&path, &text] {
        for (int i = 0; i < 20; ++i)
          EXPECT_TRUE(write_text_file(path, text).has_value());
      });
    }
  }
  const auto final_text = read_text_file(path);
  ASSERT_TRUE(final_text.has_value());
  EXPECT_NE(std::find(texts.begin(), texts.end(), *final_text), texts.end());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"preauth.json"});
}

}  // namespace
}  // namespace qx::core
