/*
 * Tests conversion between Settings and JSON: the key order and layout of written text, where
 * optional machine members go, round trips of extreme values, non-finite coordinates, and
 * forgiving reads. The reading tests share one pattern. Text is parsed, turned into Settings
 * against kLocal, and compared with default_settings(kLocal) after a case-specific change. Each
 * malformed piece is expected to fall back to its default on its own, without discarding its valid
 * neighbours.
 */
#include "core/settings_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string_view>

namespace qx::core {
namespace {

// Local machine passed to both default_settings and settings_from_json. The defaults' own machine
// record takes its name, os and resolution from it, which the expected text shows as WORKSTATION,
// windows and 2560x1440.
const LocalMachine kLocal{"WORKSTATION", "windows", 2560, 1440};

// A parse failure is reported with the offending text. An empty JsonValue is still converted, so
// the calling test keeps running and reports its own mismatch.
Settings read(std::string_view text) {
  auto json = parse_json(text);
  EXPECT_TRUE(json.has_value()) << text;
  return settings_from_json(json.value_or(JsonValue{}), kLocal);
}

TEST(SettingsJson, DefaultsAreWrittenInTheirFixedOrder) {
  Settings s = default_settings(kLocal);
  // A fixed install id makes that slot of the expected text predictable.
  s.install_id = "0011223344556677";
  // The expected text pins the member order, the two-space indentation, and that non-ASCII
  // characters such as the arrows appear literally rather than escaped.
  EXPECT_EQ(to_pretty_json(settings_to_json(s)), R"({
  "version": 1,
  "install_id": "0011223344556677",
  "self_id": "pc",
  "general": {
    "autostart": true,
    "close_behavior": "tray",
    "auto_reconnect": true,
    "auto_update": true,
    "discovery": true,
    "discoverable": false
  },
  "appearance": {
    "theme": "system",
    "language": "zh",
    "floatbar": "1.2",
    "float_window": true
  },
  "crossing": {
    "enabled": true,
    "dwell_ms": 100,
    "block_corners": true,
    "swap_cmd_win": true,
    "wheel": "system",
    "locked": false
  },
  "clipboard": {
    "sync_text": true,
    "sync_files": true,
    "sync_image": true,
    "limit_bytes": 1048576,
    "history_count": 10
  },
  "hotkeys": [
    {
      "id": "switch-next",
      "keys": "Ctrl+Alt+→"
    },
    {
      "id": "switch-prev",
      "keys": "Ctrl+Alt+←"
    },
    {
      "id": "lock",
      "keys": "Ctrl+Alt+L"
    },
    {
      "id": "goto-pc",
      "keys": "Ctrl+Alt+1"
    },
    {
      "id": "goto-mac",
      "keys": "Ctrl+Alt+2"
    },
    {
      "id": "goto-tp",
      "keys": "Ctrl+Alt+3"
    }
  ],
  "machines": [
    {
      "id": "pc",
      "name": "WORKSTATION",
      "os": "windows",
      "role": "controller",
      "resolution": [
        2560,
        1440
      ],
      "x": 0,
      "y": 0,
      "on_canvas": true
    }
  ]
})");
}

TEST(SettingsJson, OptionalMachineMembersComeBetweenPositionAndCanvasFlag) {
  Machine m{.id = "peer-10-0-0-2",
            .name = "Laptop",
            .os = "macos",
            .role = "controlled",
            .resolution = {1440, 900},
            .x = -12.5,
            .y = 3,
            .w = 30,
            .h = 20,
            .addr = "10.0.0.2:24801",
            .token = "tok",
            .path = "relay",
            .on_canvas = false,
            .install_id = "install-laptop"};
  // Only the machines list is set, so the other groups keep their default-constructed values; the
  // test looks at member order, not values.
  const JsonValue json = settings_to_json(Settings{.machines = {m}});
  // find returns a pointer to the member's value and as_array a pointer to its elements, so this
  // is the first written machine.
  const JsonValue* machine = &(*json.find("machines")->as_array())[0];
  std::vector<std::string> keys;
  for (const auto& member : *machine->as_object())
    keys.push_back(member.key);
  // The optional members addr, token, path, install_id, w and h sit between y and on_canvas, with
  // install_id written before the size pair.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "os", "role", "resolution", "x", "y", "addr",
                                      "token", "path", "install_id", "w", "h", "on_canvas"}));
}

TEST(SettingsJson, RoundTripKeepsEveryField) {
  Settings s;
  s.version = 7;
  s.install_id = "abcdef0123456789";
  s.self_id = "me";
  // The values exercise extremes: the largest 32-bit unsigned number, a zero limit, quotes and
  // backslashes in hotkey strings, and non-ASCII and tab characters in machine names. Each must
  // survive escaping and reading back.
  s.general = {false, "quit", false, false, false, true};
  s.appearance = {"dark", "en", "2.0", false};
  s.crossing = {false, 4294967295u, false, false, "natural", true};
  s.clipboard = {false, false, false, 0, 99};
  s.hotkeys = {{"lock", "Shift+F1"}, {"goto-\"q\"", "Ctrl+\\"}};
  s.machines = {
      {.id = "me",
       .name = "本机",
       .os = "windows",
       .role = "controller",
       .resolution = {3840, 2160},
       .x = 0.1,
       .y = -7,
       .w = 0,
       .h = 0},
      {.id = "acct-1",
       .name = "tab\there",
       .os = "linux",
       .role = "controlled",
       .resolution = {0, 0},
       .x = 1e9,
       .y = 2.5,
       .w = 30,
       .h = 20,
       .addr = "1.2.3.4:24801",
       .token = "",
       .path = "relay",
       .on_canvas = false,
       .install_id = "install-1"},
  };
  const std::string text = to_pretty_json(settings_to_json(s));
  // Equality of the whole Settings, both machines included, shows nothing is lost or reordered on
  // the way.
  EXPECT_EQ(read(text), s);

  // A size override with one side unset is not written, so both sides return as 0.
  s.machines[1].h = 0;
  const Settings back = read(to_pretty_json(settings_to_json(s)));
  // w was 30 before, so reading 0 shows that the set side was dropped along with the unset one.
  EXPECT_EQ(back.machines[1].w, 0);
  EXPECT_EQ(back.machines[1].h, 0);
}

TEST(SettingsJson, CoordinatesBeyondTheFloatRangeDoNotLoseTheirMachine) {
  // The literal 1e999 overflows a double. Such coordinates and sizes read back as 0, while the
  // finite h of 5 is kept and the machine itself survives.
  const Settings s = read(R"({"machines": [{"id": "b", "name": "B", "os": "linux",
      "role": "controlled", "resolution": [800, 600], "x": 1e999, "y": -1e999,
      "w": 1e999, "h": 5}]})");
  ASSERT_EQ(s.machines.size(), 1u);
  EXPECT_EQ(s.machines[0].x, 0);
  EXPECT_EQ(s.machines[0].y, 0);
  EXPECT_EQ(s.machines[0].w, 0);
  EXPECT_EQ(s.machines[0].h, 5);

  Settings in_memory = s;
  // An infinity held in memory must still produce text that reads back: the machine keeps its id
  // and the coordinate returns as 0.
  in_memory.machines[0].x = std::numeric_limits<double>::infinity();
  in_memory.machines[0].w = std::numeric_limits<double>::infinity();
  const Settings back = read(to_pretty_json(settings_to_json(in_memory)));
  ASSERT_EQ(back.machines.size(), 1u);
  EXPECT_EQ(back.machines[0].id, "b");
  EXPECT_EQ(back.machines[0].x, 0);
}

// One forgiving-read case: a trace name, the input text, and the edit that turns fresh defaults
// into the expected result.
struct ReadCase {
  std::string_view name;
  std::string_view text;
  std::function<void(Settings&)> expected_change;  // applied to the defaults
};

// The one fully valid machine shape the cases use; members it leaves unset keep Machine's own
// defaults, which the reader must match.
Machine machine_b() {
  return {.id = "b", .name = "B", .os = "linux", .role = "controlled", .resolution = {800, 600}};
}

// Top-level values that are not objects, unknown members and members of the wrong type all leave
// the defaults untouched.
const ReadCase kReadCases[] = {
    {"top level array", "[1, 2]", [](Settings&) {}},
    {"top level string", R"("settings")", [](Settings&) {}},
    {"empty object", "{}", [](Settings&) {}},
    {"unknown members are ignored", R"({"future": {"a": 1}, "general": {"extra": true}})",
     [](Settings&) {}},
    {"wrong top-level types", R"({"version": "2", "install_id": 5, "self_id": null})",
     [](Settings&) {}},
    {"group that is a number", R"({"general": 5, "crossing": [1]})", [](Settings&) {}},
    {"field of the wrong type keeps its default",
     R"({"general": {"autostart": "no", "discoverable": true},
         "crossing": {"dwell_ms": "37", "locked": 1}})",
     [](Settings& s) { s.general.discoverable = true; }},
    {"numbers are clamped and truncated",
     R"({"version": -3, "crossing": {"dwell_ms": 37.8},
         "clipboard": {"limit_bytes": 5e12, "history_count": -0.5}})",
     [](Settings& s) {
       // -3 clamps to 0, 37.8 truncates to 37, 5e12 clamps to 4294967295, and -0.5 becomes 0.
       s.version = 0;
       s.crossing.dwell_ms = 37;
       s.clipboard.limit_bytes = 4294967295u;
       s.clipboard.history_count = 0;
     }},
    {"overflowing numbers", R"({"version": 1e999, "crossing": {"dwell_ms": -1e999}})",
     [](Settings& s) {
       // Overflowing literals clamp to the ends of the integer range: 1e999 gives the maximum and
       // -1e999 gives 0. Coordinates instead read such values as 0.
       s.version = 4294967295u;
       s.crossing.dwell_ms = 0;
     }},
    {"empty lists keep the defaults", R"({"hotkeys": [], "machines": []})", [](Settings&) {}},
    {"lists without a valid entry keep the defaults",
     R"({"hotkeys": [{"id": 1, "keys": "x"}, {"id": "lock"}, 3],
         "machines": [{"id": "a"}, null], "self_id": "x"})",
     [](Settings& s) { s.self_id = "x"; }},
    {"a list that is not an array", R"({"hotkeys": {"id": "lock", "keys": "L"}})",
     [](Settings&) {}},
    {"valid hotkeys replace the defaults",
     R"({"hotkeys": [{"id": "lock", "keys": "Ctrl+L", "note": 1}, {"keys": "x"},
                     {"id": "x", "keys": ""}]})",
     [](Settings& s) {
       // The extra "note" member is ignored and the entry without an id is dropped. Empty keys
       // text is accepted.
       s.hotkeys = {{"lock", "Ctrl+L"}, {"x", ""}};
     }},
    {"invalid machines are dropped, neighbours stay",
     R"({"machines": [
         {"id": "a", "name": "A", "os": "windows", "role": "controller", "resolution": [1],
          "x": 0, "y": 0},
         {"id": "b", "name": "B", "os": "linux", "role": "controlled", "resolution": [800, 600],
          "x": 0, "y": 0},
         {"id": "c", "name": "C", "os": "windows", "resolution": [800, 600], "x": 0, "y": 0},
         {"id": "d", "name": "D", "os": "windows", "role": "r", "resolution": [800, "600"],
          "x": 0, "y": 0},
         {"id": "e", "name": "E", "os": "windows", "role": "r", "resolution": [800, 600],
          "x": "0", "y": 0}]})",
     [](Settings& s) { s.machines = {machine_b()}; }},
    {"machine members beyond the required ones",
     R"({"machines": [{"id": "b", "name": "B", "os": "linux", "role": "controlled",
         "resolution": [-5, 1e12, "extra"], "x": -1e300, "y": 2.5, "w": 300, "addr": 7,
         "token": "t", "path": null, "on_canvas": 0}]})",
     [](Settings& s) {
       // The resolution clamps each element (-5 to 0, 1e12 to 4294967295) and ignores the third. A
       // finite -1e300 is kept. Wrong-typed addr, path and on_canvas keep their defaults, and a
       // lone w of 300 is kept on reading.
       Machine m = machine_b();
       m.resolution = {0, 4294967295u};
       m.x = -1e300;
       m.y = 2.5;
       m.w = 300;
       m.token = "t";
       s.machines = {m};
     }},
    {"on_canvas false", R"({"machines": [{"id": "b", "name": "B", "os": "linux",
         "role": "controlled", "resolution": [800, 600], "x": 0, "y": 0, "on_canvas": false}]})",
     [](Settings& s) {
       s.machines = {machine_b()};
       s.machines[0].on_canvas = false;
     }},
    {"first of two equal keys wins",
     R"({"self_id": "one", "self_id": "two", "crossing": {"dwell_ms": 5, "dwell_ms": 6}})",
     [](Settings& s) {
       // Duplicate keys resolve to the first occurrence, at the top level and inside a group
       // alike.
       s.self_id = "one";
       s.crossing.dwell_ms = 5;
     }},
};

TEST(SettingsJson, ReadingIsForgiving) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh defaults, so one case's edit never leaks into the next.
    Settings expected = default_settings(kLocal);
    c.expected_change(expected);
    EXPECT_EQ(read(c.text), expected);
  }
}

}  // namespace
}  // namespace qx::core
