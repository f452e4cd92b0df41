#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/local_machine.h"

namespace qx::core {

struct GeneralSettings {
  bool autostart = true;
  std::string close_behavior = "tray";  // "tray" hides the main window, "quit" ends the program
  bool auto_reconnect = true;
  bool auto_update = true;
  bool discovery = true;
  bool discoverable = false;

  friend bool operator==(const GeneralSettings&, const GeneralSettings&) = default;
};

struct AppearanceSettings {
  std::string theme = "system";  // "light", "dark" or "system"
  std::string language = "zh";   // "zh" or "en"
  std::string floatbar = "1.2";  // carried for the pages; nothing here interprets it
  bool float_window = true;

  friend bool operator==(const AppearanceSettings&, const AppearanceSettings&) = default;
};

struct CrossingSettings {
  bool enabled = true;
  std::uint32_t dwell_ms = 100;
  bool block_corners = true;
  bool swap_cmd_win = true;
  std::string wheel = "system";  // carried for the pages; nothing here interprets it
  bool locked = false;

  friend bool operator==(const CrossingSettings&, const CrossingSettings&) = default;
};

struct ClipboardSettings {
  bool sync_text = true;
  bool sync_files = true;
  bool sync_image = true;
  std::uint32_t limit_bytes = 1048576;
  std::uint32_t history_count = 10;

  friend bool operator==(const ClipboardSettings&, const ClipboardSettings&) = default;
};

// One keyboard shortcut: an id such as "lock" or "goto-<machine id>" and its keys text
// ("Ctrl+Alt+L"), parsed by build_crossing_config.
struct Hotkey {
  std::string id;
  std::string keys;

  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

struct Resolution {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Resolution&, const Resolution&) = default;
};

// One machine on the layout canvas. Canvas units are screen pixels divided by 10.
struct Machine {
  std::string id;
  std::string name;
  std::string os;    // "windows", "macos" or "linux"
  std::string role;  // "controller" or "controlled"
  Resolution resolution;
  double x = 0;
  double y = 0;
  double w = 0;  // size override on the canvas; 0 means not set
  double h = 0;
  std::optional<std::string> addr;   // "<IPv4>:<port>"
  std::optional<std::string> token;  // the pair token; present means paired
  std::optional<std::string> path;   // "relay" when reached through the relay
  bool on_canvas = true;
  // The install id that the machine announces on the LAN, once a pairing or a session with it
  // tied the two together: discovery knows a paired machine by it wherever it moves.
  std::optional<std::string> install_id;

  friend bool operator==(const Machine&, const Machine&) = default;
};

// The one configuration document, stored as settings.json in the configuration folder.
struct Settings {
  std::uint32_t version = 1;
  std::string install_id;
  std::string self_id = "pc";
  GeneralSettings general;
  AppearanceSettings appearance;
  CrossingSettings crossing;
  ClipboardSettings clipboard;
  std::vector<Hotkey> hotkeys;
  std::vector<Machine> machines;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The six default shortcuts, in their fixed order.
std::vector<Hotkey> default_hotkeys();

// A fresh own machine record built from what the computer says of itself.
Machine own_machine_from(std::string id, const LocalMachine& local);

// The whole default document; its one machine is this computer, id "pc".
Settings default_settings(const LocalMachine& local);

}  // namespace qx::core
