#pragma once

#include <optional>

#include "core/json.h"
#include "core/local_machine.h"
#include "core/settings.h"

namespace qx::core {

// The JSON form of settings.json: members in a fixed order, optional members left out.
JsonValue settings_to_json(const Settings& settings);

// Never fails: starts from the defaults and takes each member that has the right JSON type.
// Numbers bound for unsigned fields are clamped into range; a list replaces its default only
// when at least one of its entries is valid. `local` fills the default own machine.
Settings settings_from_json(const JsonValue& json, const LocalMachine& local);

// One list element; none when it is not a valid entry.
std::optional<Hotkey> hotkey_from_json(const JsonValue& json);
std::optional<Machine> machine_from_json(const JsonValue& json);

}  // namespace qx::core
