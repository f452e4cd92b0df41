/*
 * Table-drives parse_hotkey_text, where each text maps either to a KeyChord or to rejection. The
 * rows show the modifier bits Shift 1, Ctrl 2, Alt 4 and Win 8, case-insensitive words, aliases
 * for Ctrl and Win, and F1 to F24 as codes 112 to 135.
 */
#include "core/hotkey_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace qx::core {
namespace {

// One row holds the input text and the expected chord, where nullopt means the text is rejected.
struct HotkeyCase {
  std::string_view text;
  std::optional<KeyChord> chord;
};

// Repeated modifiers set one bit and leading zeros in an F number are ignored. A lone F is the
// letter key 70, and blanks around a piece are not trimmed.
const HotkeyCase kHotkeyTexts[] = {
    {"Ctrl+Alt+L", KeyChord{76, 6}},
    {"ctrl+ALT+l", KeyChord{76, 6}},
    {"Control+Shift+Alt+Win+z", KeyChord{90, 15}},
    {"Ctrl+Ctrl+A", KeyChord{65, 2}},
    {"Shift+F12", KeyChord{123, 1}},
    {"Ctrl+F1", KeyChord{112, 2}},
    {"Ctrl+f24", KeyChord{135, 2}},
    {"Ctrl+F05", KeyChord{116, 2}},
    {"Ctrl+F", KeyChord{70, 2}},
    {"Ctrl+F25", std::nullopt},
    {"Ctrl+F0", std::nullopt},
    {"Ctrl+F-1", std::nullopt},
    {"Ctrl+F000000000000000000000001", KeyChord{112, 2}},
    {"Win+Space", KeyChord{32, 8}},
    {"Super+space", KeyChord{32, 8}},
    {"Cmd+Command+Meta+Tab", KeyChord{9, 8}},
    {"Alt+Esc", KeyChord{27, 4}},
    {"Alt+ESCAPE", KeyChord{27, 4}},
    {"Shift+Return", KeyChord{13, 1}},
    {"Shift+enter", KeyChord{13, 1}},
    {"Ctrl+Backspace", KeyChord{8, 2}},
    {"Ctrl+Del", KeyChord{46, 2}},
    {"Ctrl+Delete", KeyChord{46, 2}},
    {"Ctrl+Home", KeyChord{36, 2}},
    {"Ctrl+End", KeyChord{35, 2}},
    {"Ctrl+PageUp", KeyChord{33, 2}},
    {"Ctrl+pagedown", KeyChord{34, 2}},
    {"Ctrl+Alt+1", KeyChord{49, 6}},
    {"Ctrl+Alt+0", KeyChord{48, 6}},
    {"Ctrl+Alt+\u2192", KeyChord{39, 6}},
    {"Ctrl+Alt+\u2190", KeyChord{37, 6}},
    {"Ctrl+\u2191", KeyChord{38, 2}},
    {"Ctrl+\u2193", KeyChord{40, 2}},
    // Dropped texts: no modifier, empty pieces, unknown words and keys.
    {"L", std::nullopt},
    {"", std::nullopt},
    {"Ctrl+", std::nullopt},
    {"Ctrl++L", std::nullopt},
    {"+L", std::nullopt},
    {"Hyper+L", std::nullopt},
    {"Ctrl+Alt+ab", std::nullopt},
    {"Ctrl+\u00e9", std::nullopt},
    {"Ctrl+Alt+\u2192\u2192", std::nullopt},
    {"Ctrl+ L", std::nullopt},
    {"Ctrl+-", std::nullopt},
};

TEST(ParseHotkeyText, Table) {
  for (const auto& c : kHotkeyTexts) {
    // SCOPED_TRACE names the failing text, because the loop otherwise reports only this one check
    // line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hotkey_text(c.text), c.chord);
  }
}

}  // namespace
}  // namespace qx::core
