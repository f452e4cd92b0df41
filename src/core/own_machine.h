#pragma once

#include "core/local_machine.h"
#include "core/settings.h"

namespace qx::core {

// The own machine record: the first machine whose id equals self_id byte for byte.
Machine* find_self_machine(Settings& settings);
const Machine* find_self_machine(const Settings& settings);

// Keeps the own machine record truthful: drops unpaired sample machines, adds a missing own
// record, and gives an own record that still carries a placeholder name this computer's name,
// OS and screen size. Returns true when it changed anything.
bool refresh_self_machine(Settings& settings, const LocalMachine& local);

}  // namespace qx::core
