/*
 * Tests the on-disk settings store in temporary folders, through load_settings, store_settings,
 * update_settings and try_load_settings_from. A load gives defaults with a freshly generated
 * install id when the file is missing or damaged. A damaged file is first kept aside under a
 * settings.json.bad- name, but a path that cannot be read is never replaced. Saves create an
 * owner-only folder and file and report whether the text changed, using the inode to show when no
 * replacement happened. Size limits, leftover temporaries, logging and concurrent updates are
 * covered too.
 */
#include "core/settings_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/private_file.h"
#include "core/settings_json.h"
#include "support/temp_dir.h"

namespace qx::core {
namespace {

const LocalMachine kLocal{"WORKSTATION", "windows", 2560, 1440};

// Sorted so comparisons do not depend on directory iteration order.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

void write_raw(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A failed stat is flagged with its path, and the zeroed struct is returned so the test keeps
// going.
struct stat stat_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

// Exactly 16 lowercase hex digits; uppercase letters fail.
bool is_install_id(std::string_view id) {
  return id.size() == 16 && std::ranges::all_of(id, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The expected value for loads that yield defaults, where the random id has to be taken from the
// result itself.
Settings defaults_with_id(std::string id) {
  Settings s = default_settings(kLocal);
  s.install_id = std::move(id);
  return s;
}

TEST(SettingsStore, MissingFileGivesDefaultsAndCreatesNothing) {
  test::TempDir dir;
  const Settings s = load_settings(dir.path(), kLocal);
  EXPECT_TRUE(is_install_id(s.install_id)) << s.install_id;
  EXPECT_EQ(s, defaults_with_id(s.install_id));
  EXPECT_TRUE(names_in(dir.path()).empty());
  // Nothing was written, so a second load generates a different id.
  EXPECT_NE(load_settings(dir.path(), kLocal).install_id, s.install_id);
}

TEST(SettingsStore, StoreWritesOwnerOnlyAndReportsOnlyChanges) {
  test::TempDir dir;
  const auto folder = dir / "Quorvex";
  Settings s = load_settings(folder, kLocal);
  // True means the file was written. The folder gets mode 0700 and the file 0600, and no temporary
  // file remains.
  ASSERT_EQ(store_settings(folder, s), true);
  EXPECT_EQ(stat_of(folder).st_mode & 0777, 0700u);
  EXPECT_EQ(stat_of(settings_path(folder)).st_mode & 0777, 0600u);
  EXPECT_EQ(read_text_file(settings_path(folder)), to_pretty_json(settings_to_json(s)));
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"settings.json"});

  // An unchanged inode shows that the second, identical store did not replace the file; it reports
  // false.
  const ino_t written = stat_of(settings_path(folder)).st_ino;
  EXPECT_EQ(store_settings(folder, s), false);
  EXPECT_EQ(stat_of(settings_path(folder)).st_ino, written);

  s.crossing.dwell_ms = 250;
  EXPECT_EQ(store_settings(folder, s), true);
  EXPECT_EQ(load_settings(folder, kLocal), s);
}

TEST(SettingsStore, LoadingAnUpToDateFileDoesNotWriteIt) {
  test::TempDir dir;
  const Settings s = defaults_with_id("00112233aabbccdd");
  ASSERT_TRUE(store_settings(dir.path(), s).has_value());
  const ino_t before = stat_of(settings_path(dir.path())).st_ino;
  EXPECT_EQ(load_settings(dir.path(), kLocal), s);
  EXPECT_EQ(stat_of(settings_path(dir.path())).st_ino, before);
}

// The file is written straight from default_settings with the own record renamed. The load
// supplies a generated install id and resets the record's name from kLocal, keeps dwell_ms 7, and
// rewrites the file to match what it returned.
TEST(SettingsStore, LoadWritesBackAMissingInstallIdAndARefreshedOwnRecord) {
  test::TempDir dir;
  Settings s = default_settings(kLocal);
  s.machines[0].name = "DESKTOP-PC";
  s.crossing.dwell_ms = 7;
  write_raw(settings_path(dir.path()), to_pretty_json(settings_to_json(s)));

  const Settings loaded = load_settings(dir.path(), kLocal);
  EXPECT_TRUE(is_install_id(loaded.install_id));
  EXPECT_EQ(loaded.machines[0].name, "WORKSTATION");
  EXPECT_EQ(loaded.crossing.dwell_ms, 7u);
  EXPECT_EQ(read_text_file(settings_path(dir.path())), to_pretty_json(settings_to_json(loaded)));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(SettingsStore, UnreadableFileIsKeptAsideBeforeDefaultsAreWritten) {
  struct Case {
    std::string_view name;
    std::string bytes;
  };
  const std::string good = to_pretty_json(settings_to_json(defaults_with_id("00112233aabbccdd")));
  // Each case is truncated text, empty text, invalid UTF-8, a stray byte after the object, nesting
  // 100000 levels deep, an embedded NUL (the explicit length 15 keeps it), or a valid JSON array
  // instead of an object.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"not utf-8", std::string("{\"self_id\": \"\xff\xfe\"}")},
      {"latin-1 outside strings", std::string("{\"self_id\": \"pc\"}\xe9")},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']')},
      {"nul bytes", std::string("{\"version\": 1\0}", 15)},
      {"not an object", "[{\"self_id\": \"pc\"}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    write_raw(settings_path(dir.path()), c.bytes);

    const Settings s = load_settings(dir.path(), kLocal);
    EXPECT_EQ(s, defaults_with_id(s.install_id));
    EXPECT_TRUE(is_install_id(s.install_id));

    const auto names = names_in(dir.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "settings.json");
    // The bad copy keeps the exact original bytes, and settings.json now holds the defaults, so
    // the final load returns the same install id.
    EXPECT_TRUE(names[1].starts_with("settings.json.bad-")) << names[1];
    EXPECT_EQ(read_text_file(dir / names[1]), c.bytes);
    EXPECT_EQ(load_settings(dir.path(), kLocal), s);
  }
}

// A settings path that exists but cannot be read may hide a good document: nothing is kept
// aside or written, loads give the defaults at once (a FIFO never hangs them), and updates
// fail with the error instead of saving the defaults over it.
TEST(SettingsStore, AFileThatCannotBeReadIsNeverReplaced) {
  struct Case {
    std::string_view name;
    std::function<void(const std::filesystem::path&)> plant;
    std::errc error;
  };
  // A directory gives is_a_directory; a FIFO and a symlink to a device give invalid_argument. The
  // load returns defaults, the update fails with that error, and the folder listing is unchanged.
  const Case cases[] = {
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); },
       std::errc::is_a_directory},
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       std::errc::invalid_argument},
      {"link to a device", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = settings_path(dir.path());
    c.plant(path);
    const auto before = names_in(dir.path());

    EXPECT_EQ(try_load_settings_from(path, kLocal).error(), c.error);
    const Settings s = load_settings(dir.path(), kLocal);
    EXPECT_EQ(s, defaults_with_id(s.install_id));
    const auto updated = update_settings(dir.path(), kLocal, [](Settings& x) { x.version = 9; });
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error(), c.error);
    EXPECT_EQ(names_in(dir.path()), before);
  }
}

// A file past the read bound may still hold every paired machine: it is neither kept aside nor
// replaced, and no save ever writes a document that a load could not read back.
TEST(SettingsStore, NothingPastTheReadBoundIsReadOrWritten) {
  test::TempDir dir;
  const auto path = settings_path(dir.path());
  write_raw(path, "{");
  // resize_file pads with zero bytes up to one byte past the bound.
  std::filesystem::resize_file(path, kConfigFileMaxBytes + 1);
  const Settings s = load_settings(dir.path(), kLocal);
  EXPECT_EQ(s, defaults_with_id(s.install_id));
  const auto tried = try_load_settings_from(path, kLocal);
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error(), std::errc::file_too_large);
  // The update fails rather than overwriting a file it could not read.
  EXPECT_FALSE(update_settings(dir.path(), kLocal, [](Settings&) {}));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(std::filesystem::file_size(path), kConfigFileMaxBytes + 1);

  std::filesystem::remove(path);
  ASSERT_TRUE(store_settings(dir.path(), defaults_with_id("00112233aabbccdd")));
  const std::string before = read_text_file(path).value();
  Settings huge = defaults_with_id("00112233aabbccdd");
  // A name of kConfigFileMaxBytes characters alone makes the text exceed the bound, so the store
  // refuses with file_too_large and the earlier file stays byte for byte.
  huge.machines.push_back(Machine{.id = "big", .name = std::string(kConfigFileMaxBytes, 'n')});
  const auto stored = store_settings(dir.path(), huge);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), std::errc::file_too_large);
  EXPECT_EQ(read_text_file(path).value(), before);
}

TEST(SettingsStore, LoadRemovesTemporariesThatACrashLeftBehind) {
  test::TempDir dir;
  ASSERT_TRUE(store_settings(dir.path(), defaults_with_id("00112233aabbccdd")));
  // Only the settings.json temporary with the hex-shaped middle is removed; the same suffix with
  // another middle or prefix is left.
  write_raw(dir / "settings.json.0123456789abcdef.tmp", "{");
  write_raw(dir / "settings.json.keep.tmp", "not ours");
  write_raw(dir / "other.json.0123456789abcdef.tmp", "not ours");
  load_settings(dir.path(), kLocal);
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"other.json.0123456789abcdef.tmp", "settings.json",
                                      "settings.json.keep.tmp"}));
}

TEST(SettingsStore, ATokenThatIsNoTextIsLogged) {
  test::TempDir dir;
  Settings paired = defaults_with_id("00112233aabbccdd");
  Machine peer = paired.machines.front();
  peer.id = "peer-1";
  // The peer is copied from the own record with only its id changed, so the numeric token is its
  // one fault.
  paired.machines.push_back(peer);
  JsonValue document = settings_to_json(paired);
  (*document.find("machines")->as_array())[1].set("token", JsonValue(12345));
  write_raw(settings_path(dir.path()), to_pretty_json(document));
  load_settings(dir.path(), kLocal);
  // The log lives at logs/engine.log inside the settings folder and names the machine id.
  const std::string log = read_text_file(dir / "logs" / "engine.log").value_or("");
  EXPECT_NE(log.find("the token of machine peer-1 is not text"), std::string::npos) << log;
}

TEST(SettingsStore, KeptAsideCopiesNeverReplaceEachOther) {
  test::TempDir dir;
  write_raw(settings_path(dir.path()), "first {");
  // Two damaged files are loaded back to back; both kept-aside copies must survive under distinct
  // names.
  load_settings(dir.path(), kLocal);
  write_raw(settings_path(dir.path()), "second {");
  load_settings(dir.path(), kLocal);
  std::vector<std::string> kept;
  for (const auto& name : names_in(dir.path())) {
    if (name != "settings.json") kept.push_back(*read_text_file(dir / name));
  }
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (std::vector<std::string>{"first {", "second {"}));
}

TEST(SettingsStore, SaveWhoseFolderCannotBeCreatedReportsTheError) {
  test::TempDir dir;
  write_raw(dir / "file", "x");
  // The folder path runs through a regular file, so creating it fails with not_a_directory and
  // nothing new appears.
  const auto saved = store_settings(dir / "file" / "sub", default_settings(kLocal));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), std::errc::not_a_directory);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"file"});
}

TEST(SettingsStore, UpdateReportsWhetherTheFileChanged) {
  test::TempDir dir;
  auto first =
      update_settings(dir.path(), kLocal, [](Settings& s) { s.general.discovery = false; });
  ASSERT_TRUE(first.has_value());
  // The first update creates the file, so changed is true; the no-op second update leaves it
  // unchanged.
  EXPECT_TRUE(first->changed);
  EXPECT_FALSE(first->settings.general.discovery);
  EXPECT_EQ(load_settings(dir.path(), kLocal), first->settings);

  auto second = update_settings(dir.path(), kLocal, [](Settings&) {});
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(second->settings, first->settings);
}

TEST(SettingsStore, ConcurrentUpdatesLoseNothing) {
  test::TempDir dir;
  // Four threads each append 15 uniquely named hotkeys; the jthreads join when the block ends.
  constexpr int kThreads = 4;
  constexpr int kUpdates = 15;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kUpdates; ++i) {
          // Two spellings of one folder share the file's lock.
          const auto folder = t % 2 ? dir.path() : dir.path() / "." / "";
          auto result = update_settings(folder, kLocal, [&](Settings& s) {
            s.hotkeys.push_back({fmt::format("goto-{}-{}", t, i), "Ctrl+1"});
          });
          EXPECT_TRUE(result.has_value());
        }
      });
    }
  }
  const Settings s = load_settings(dir.path(), kLocal);
  // The 60 appended entries must all be there, each exactly once, with no temporary left behind.
  EXPECT_EQ(s.hotkeys.size(), default_hotkeys().size() + kThreads * kUpdates);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kUpdates; ++i) {
      const auto id = fmt::format("goto-{}-{}", t, i);
      EXPECT_EQ(std::ranges::count(s.hotkeys, id, &Hotkey::id), 1) << id;
    }
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace qx::core
