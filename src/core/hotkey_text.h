#pragma once

#include <optional>
#include <string_view>

#include "core/key_codes.h"

namespace qx::core {

// A key with the exact set of modifiers that must be held with it.
struct KeyChord {
  KeyCode key = 0;
  ModifierBits modifiers = 0;

  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

// Parses a shortcut text such as "Ctrl+Alt+L", "Shift+F12" or "Ctrl+Alt+→": modifier words
// joined by '+', then one key. Every key needs at least one modifier. None when the text
// names no key this program can bind.
std::optional<KeyChord> parse_hotkey_text(std::string_view text);

}  // namespace qx::core
