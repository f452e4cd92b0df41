#include "core/own_machine.h"

#include <algorithm>
#include <string_view>

namespace qx::core {
namespace {

// Names that earlier sample layouts put on the canvas; a machine carrying one that was never
// paired is not a real machine.
constexpr std::string_view kSampleNames[] = {"Demo-Mac", "Demo-Laptop"};

// The name an own record carries before it has been filled from this computer.
constexpr std::string_view kPlaceholderSelfName = "DESKTOP-PC";

bool is_sample_name(std::string_view name) {
  return std::ranges::find(kSampleNames, name) != std::end(kSampleNames);
}

}  // namespace

Machine* find_self_machine(Settings& settings) {
  const auto it = std::ranges::find(settings.machines, settings.self_id, &Machine::id);
  return it == settings.machines.end() ? nullptr : &*it;
}

const Machine* find_self_machine(const Settings& settings) {
  const auto it = std::ranges::find(settings.machines, settings.self_id, &Machine::id);
  return it == settings.machines.end() ? nullptr : &*it;
}

bool refresh_self_machine(Settings& settings, const LocalMachine& local) {
  const auto removed = std::erase_if(settings.machines, [&](const Machine& m) {
    return m.id != settings.self_id && is_sample_name(m.name) && !m.token && !m.addr;
  });
  const bool changed = removed > 0;

  Machine* own = find_self_machine(settings);
  if (!own) {
    settings.machines.push_back(own_machine_from(settings.self_id, local));
    return true;
  }
  if (own->name != kPlaceholderSelfName && !is_sample_name(own->name)) return changed;

  const Machine before = *own;
  own->name = local.name;
  own->os = local.os;
  // An unknown screen size must not wipe the size the record already has.
  if (local.width != 0 || local.height != 0) own->resolution = {local.width, local.height};
  return changed || *own != before;
}

}  // namespace qx::core
