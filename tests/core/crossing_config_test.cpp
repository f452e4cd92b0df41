/*
 * Checks that build_crossing_config copies the crossing and clipboard switches from Settings and
 * turns hotkey texts into bindings in hotkey order. A goto hotkey whose id names no machine falls
 * back to the machine at the next list position, and that position counts only unmatched hotkeys
 * whose keys parsed.
 */
#include "core/crossing_config.h"

#include <gtest/gtest.h>

namespace qx::core {
namespace {

// Builds a minimal controlled record whose name repeats its id.
Machine machine(std::string id) {
  Machine m;
  m.id = std::move(id);
  m.name = m.id;
  m.os = "windows";
  m.role = "controlled";
  return m;
}

TEST(BuildCrossingConfig, CopiesSwitchesFromSettings) {
  Settings s = default_settings({"pc", "windows", 1920, 1080});
  s.crossing = {.enabled = false,
                .dwell_ms = 250,
                .block_corners = false,
                .swap_cmd_win = false,
                .wheel = "natural",
                .locked = true};
  s.clipboard.sync_text = false;
  s.clipboard.sync_files = true;
  s.clipboard.sync_image = false;
  const CrossingConfig c = build_crossing_config(s);
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.dwell_ms, 250u);
  EXPECT_FALSE(c.block_corners);
  EXPECT_FALSE(c.swap_cmd_win);
  EXPECT_TRUE(c.locked);
  EXPECT_FALSE(c.sync_text);
  EXPECT_TRUE(c.sync_files);
  EXPECT_FALSE(c.sync_image);
  // corner_margin is not among the fields set above, yet the config must carry 0.02.
  EXPECT_DOUBLE_EQ(c.corner_margin, 0.02);
}

TEST(BuildCrossingConfig, DefaultHotkeysWithOwnMachineAndOnePeer) {
  Settings s = default_settings({"pc", "windows", 1920, 1080});
  s.machines.push_back(machine("peer-10-0-0-2"));
  const CrossingConfig c = build_crossing_config(s);
  // Default bindings use mask 6, which is Ctrl plus Alt: the right and left arrows (39, 37)
  // switch, L (76) locks, and keys 1 to 3 (codes 49 to 51) go to machines. The own record is
  // reached twice, once by name and once by fallback position 0.
  const std::vector<HotkeyBinding> expected = {
      {HotkeyAction::switch_control(), 39, 6},
      {HotkeyAction::switch_control(), 37, 6},
      {HotkeyAction::lock(), 76, 6},
      {HotkeyAction::go_to("pc"), 49, 6},             // named
      {HotkeyAction::go_to("pc"), 50, 6},             // "mac" unmatched: position 0
      {HotkeyAction::go_to("peer-10-0-0-2"), 51, 6},  // "tp" unmatched: position 1
  };
  EXPECT_EQ(c.bindings, expected);
}

TEST(BuildCrossingConfig, GotoFallbackCountsOnlyParsedUnmatchedHotkeys) {
  Settings s;
  s.machines = {machine("a"), machine("b")};
  s.hotkeys = {
      {"goto-x", "Ctrl+1"},   // position 0: a
      {"goto-bad", "Ctrl+"},  // keys do not parse: the counter stays
      {"goto-b", "Ctrl+2"},   // named: the counter stays
      {"goto-y", "Ctrl+3"},   // position 1: b
      {"goto-z", "Ctrl+4"},   // position 2: past the end, dropped
      {"goto-", "Ctrl+5"},    // empty id, unmatched: position 3, dropped
  };
  // Ctrl alone is mask 2, and Ctrl+1 to Ctrl+3 are keys 49 to 51; b is reached both by name and by
  // fallback position 1.
  const std::vector<HotkeyBinding> expected = {
      {HotkeyAction::go_to("a"), 49, 2},
      {HotkeyAction::go_to("b"), 50, 2},
      {HotkeyAction::go_to("b"), 51, 2},
  };
  EXPECT_EQ(build_crossing_config(s).bindings, expected);
}

TEST(BuildCrossingConfig, EmptyGotoIdNamesAMachineWithEmptyId) {
  Settings s;
  s.machines = {machine("a"), machine("")};
  s.hotkeys = {{"goto-", "Ctrl+1"}};
  // goto- with an empty id matches the machine whose id is empty, so no fallback applies.
  const std::vector<HotkeyBinding> expected = {{HotkeyAction::go_to(""), 49, 2}};
  EXPECT_EQ(build_crossing_config(s).bindings, expected);
}

TEST(BuildCrossingConfig, UnknownIdsAreDroppedAndDuplicatesKeepOrder) {
  Settings s;
  s.machines = {machine("a")};
  // Action ids are case sensitive and bare switch or goto are unknown, so the first three bind
  // nothing. The two hotkeys sharing Ctrl+L both stay in input order, and switch-prev yields the
  // plain switch action.
  s.hotkeys = {
      {"switch", "Ctrl+1"}, {"goto", "Ctrl+2"},        {"LOCK", "Ctrl+3"},
      {"lock", "Ctrl+L"},   {"switch-prev", "Ctrl+L"},
  };
  const std::vector<HotkeyBinding> expected = {
      {HotkeyAction::lock(), 76, 2},
      {HotkeyAction::switch_control(), 76, 2},
  };
  EXPECT_EQ(build_crossing_config(s).bindings, expected);
}

}  // namespace
}  // namespace qx::core
