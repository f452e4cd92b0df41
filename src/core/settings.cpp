/*
 * Builds the default settings: the six fixed shortcuts and one machine record for this computer,
 * filled from LocalMachine with the role "controller".
 */
#include "core/settings.h"

#include <utility>

namespace qx::core {

std::vector<Hotkey> default_hotkeys() {
  return {
      {"switch-next", "Ctrl+Alt+\u2192"},
      {"switch-prev", "Ctrl+Alt+\u2190"},
      {"lock", "Ctrl+Alt+L"},
      {"goto-pc", "Ctrl+Alt+1"},
      {"goto-mac", "Ctrl+Alt+2"},
      {"goto-tp", "Ctrl+Alt+3"},
  };
}

Machine own_machine_from(std::string id, const LocalMachine& local) {
  Machine m;
  m.id = std::move(id);
  m.name = local.name;
  m.os = local.os;
  m.role = "controller";
  m.resolution = {local.width, local.height};
  return m;
}

Settings default_settings(const LocalMachine& local) {
  Settings s;
  s.hotkeys = default_hotkeys();
  // s.self_id still holds its default "pc" here, so the own machine's id matches self_id.
  s.machines.push_back(own_machine_from(s.self_id, local));
  return s;
}

}  // namespace qx::core
