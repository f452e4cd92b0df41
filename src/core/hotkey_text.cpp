/*
 * Parses shortcut text into a KeyChord. The text is split at every '+'; each piece but the last
 * must name a modifier, and the last must name a key. Words compare case-insensitively for ASCII
 * only, while the arrow texts compare byte for byte. Any unknown piece fails the whole parse,
 * including the empty pieces from "Ctrl++" or a trailing '+'.
 */
#include "core/hotkey_text.h"

#include <string>
#include <vector>

namespace qx::core {
namespace {

// Only A to Z change: the words compared here are ASCII, and a non-ASCII key text must stay
// byte for byte as the user wrote it.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> split_at_plus(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      // The last piece is always pushed, so a text without '+' yields one piece and "a+" yields
      // two, the second empty.
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
}

std::optional<ModifierBits> modifier_from_word(std::string_view piece) {
  const std::string word = ascii_lower(piece);
  if (word == "shift") return modifier::kShift;
  if (word == "ctrl" || word == "control") return modifier::kCtrl;
  if (word == "alt") return modifier::kAlt;
  if (word == "cmd" || word == "command" || word == "win" || word == "super" || word == "meta") {
    return modifier::kWin;
  }
  return std::nullopt;
}

struct NamedKey {
  std::string_view name;
  KeyCode code;
};

constexpr NamedKey kArrows[] = {
    {"\u2192", vk::kRight},
    {"\u2190", vk::kLeft},
    {"\u2191", vk::kUp},
    {"\u2193", vk::kDown},
};

constexpr NamedKey kNamedKeys[] = {
    {"esc", vk::kEscape},          {"escape", vk::kEscape}, {"tab", vk::kTab},
    {"space", vk::kSpace},         {"enter", vk::kEnter},   {"return", vk::kEnter},
    {"backspace", vk::kBackspace}, {"delete", vk::kDelete}, {"del", vk::kDelete},
    {"home", vk::kHome},           {"end", vk::kEnd},       {"pageup", vk::kPageUp},
    {"pagedown", vk::kPageDown},
};

// "f" and a decimal number from 1 to 24; leading zeros are allowed, so "f05" is F5.
std::optional<KeyCode> function_key(std::string_view lower) {
  if (lower.size() < 2 || lower[0] != 'f') return std::nullopt;
  unsigned number = 0;
  for (char c : lower.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps long runs from overflowing: "f25" stops at 25, while
    // "f000000001" stays small and gives F1.
    if (number > 24) return std::nullopt;
  }
  // Refuses "f0" and "f00".
  if (number < 1) return std::nullopt;
  // Assumes kF1 to kF24 are consecutive codes: "f12" gives kF1 + 11.
  return vk::kF1 - 1 + number;
}

std::optional<KeyCode> key_from_piece(std::string_view piece) {
  // Arrows are matched before lowering, against the raw bytes.
  for (const auto& arrow : kArrows) {
    if (piece == arrow.name) return arrow.code;
  }
  const std::string lower = ascii_lower(piece);
  for (const auto& named : kNamedKeys) {
    if (lower == named.name) return named.code;
  }
  if (auto f = function_key(lower)) return f;
  // Letters of either case map to the same code, so "Ctrl+a" equals "Ctrl+A".
  if (piece.size() == 1) {
    const char c = piece[0];
    if (c >= 'a' && c <= 'z') return vk::kLetterA + static_cast<KeyCode>(c - 'a');
    if (c >= 'A' && c <= 'Z') return vk::kLetterA + static_cast<KeyCode>(c - 'A');
    if (c >= '0' && c <= '9') return vk::kDigit0 + static_cast<KeyCode>(c - '0');
  }
  return std::nullopt;
}

}  // namespace

std::optional<KeyChord> parse_hotkey_text(std::string_view text) {
  const auto pieces = split_at_plus(text);
  // A lone key has one piece and is refused, since a modifier is required.
  if (pieces.size() < 2) return std::nullopt;
  KeyChord chord;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const auto bit = modifier_from_word(pieces[i]);
    if (!bit) return std::nullopt;
    // A repeated modifier sets the same bit again, so "Ctrl+Control+A" equals "Ctrl+A".
    chord.modifiers |= *bit;
  }
  const auto key = key_from_piece(pieces.back());
  if (!key) return std::nullopt;
  chord.key = *key;
  return chord;
}

}  // namespace qx::core
