#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/key_codes.h"
#include "core/settings.h"

namespace qx::core {

struct HotkeyAction {
  enum class Kind {
    Switch,  // toggle control between this machine and the session's peer
    Lock,    // toggle the crossing lock
    Goto,    // move control to machine_id
  };
  Kind kind = Kind::Switch;
  std::string machine_id;  // Goto only

  static HotkeyAction switch_control() { return {Kind::Switch, {}}; }
  static HotkeyAction lock() { return {Kind::Lock, {}}; }
  static HotkeyAction go_to(std::string id) { return {Kind::Goto, std::move(id)}; }

  friend bool operator==(const HotkeyAction&, const HotkeyAction&) = default;
};

// A key press triggers a binding only when its key equals `key` and its modifier set equals
// `modifiers` exactly.
struct HotkeyBinding {
  HotkeyAction action;
  KeyCode key = 0;
  ModifierBits modifiers = 0;

  friend bool operator==(const HotkeyBinding&, const HotkeyBinding&) = default;
};

// The input configuration a controller session works with, derived from the settings for
// each connection attempt.
struct CrossingConfig {
  std::vector<HotkeyBinding> bindings;  // first match wins when two share a chord
  double corner_margin = 0.02;  // share of an edge's length at each end that counts as a corner
  bool block_corners = true;
  std::uint64_t dwell_ms = 100;
  bool enabled = true;
  bool sync_text = true;
  bool sync_files = true;
  bool sync_image = true;
  bool swap_cmd_win = true;
  bool locked = false;

  friend bool operator==(const CrossingConfig&, const CrossingConfig&) = default;
};

// Never fails: a hotkey whose keys cannot be parsed or whose id means nothing is left out.
CrossingConfig build_crossing_config(const Settings& settings);

}  // namespace qx::core
