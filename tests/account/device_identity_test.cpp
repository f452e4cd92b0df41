/*
 * Checks that new device ids are random version-4 identifiers, and that load_device_id makes an id
 * once and keeps it in device.json under the context's config folder. A later call or a new
 * context over the same folder gets that id back. Content without a usable id is replaced by a
 * fresh id. When the folder cannot be made, the context keeps the id in memory and stores it once
 * writing succeeds.
 */
#include "account/device_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "account_test_support.h"

namespace qx::account {
namespace {

using platform::fake::ScriptedProcessRunner;
using testing::AccountFixture;

// Lowercase hex groups of 8-4-4-4-12, with 4 as the version digit and 8, 9, a or b as the variant
// digit.
const std::regex kVersion4Id("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(DeviceId, NewIdsAreRandomVersion4Identifiers) {
  std::set<std::string> seen;
  // 200 ids must all match the pattern and all differ, which a fixed or counter-based id would
  // fail.
  for (int i = 0; i < 200; ++i) {
    const auto id = new_device_id();
    ASSERT_TRUE(std::regex_match(id, kVersion4Id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(DeviceId, MadeOnceAndKeptInDeviceJson) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> kept;  // the id the file already holds, if it counts
  };
  // Only a non-empty text is kept as an id, whatever its form. Empty, non-text or non-JSON content
  // gets a fresh id written over it.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"empty id", R"({"device_id": ""})", std::nullopt},
      {"id not a text", R"({"device_id": 5})", std::nullopt},
      {"not JSON", "device", std::nullopt},
      {"stored id of any form", R"({"device_id": "legacy-id"})", "legacy-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProcessRunner runner;
    AccountFixture fx(runner);
    const auto file = fx.context->config_dir / "device.json";
    if (c.content) {
      std::filesystem::create_directories(fx.context->config_dir);
      std::ofstream(file) << *c.content;
    }
    const auto first = load_device_id(*fx.context);
    if (c.kept) {
      EXPECT_EQ(first, *c.kept);
    } else {
      EXPECT_TRUE(std::regex_match(first, kVersion4Id)) << first;
      // The file is pretty JSON with two-space indent and no trailing line feed.
      EXPECT_EQ(read_file(file), "{\n  \"device_id\": \"" + first + "\"\n}");
    }
    EXPECT_EQ(load_device_id(*fx.context), first);
    // Another context over the same folder (a restart) finds the same id.
    AccountContext restarted(fx.context->config_dir, runner);
    EXPECT_EQ(load_device_id(restarted), first);
  }
}

TEST(DeviceId, IdThatCannotBeStoredStaysTheSameForTheProcess) {
  ScriptedProcessRunner runner;
  testing::TempDir dir;
  std::ofstream(dir.path() / "plain-file") << "x";
  // The config folder would sit under a plain file, so it can never be created.
  AccountContext context(dir.path() / "plain-file" / "Quorvex", runner);
  const auto first = load_device_id(context);
  EXPECT_TRUE(std::regex_match(first, kVersion4Id));
  EXPECT_EQ(load_device_id(context), first);
  // A failed store makes no folder, yet every call returns the same id.
  EXPECT_FALSE(std::filesystem::exists(context.config_dir));

  // Once the folder can be written, that same id is stored.
  std::filesystem::remove(dir.path() / "plain-file");
  // With the plain file gone the folder can be created, and the id kept in the context is the one
  // written.
  EXPECT_EQ(load_device_id(context), first);
  EXPECT_EQ(read_file(context.config_dir / "device.json"),
            "{\n  \"device_id\": \"" + first + "\"\n}");
}

}  // namespace
}  // namespace qx::account
