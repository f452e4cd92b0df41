#pragma once

#include <filesystem>

namespace qx::core {

// The per-user folder that holds every state file of the program, resolved from the
// environment: QUORVEX_CONFIG_DIR as it stands when set, valid UTF-8 and not empty; else
// APPDATA joined with "Quorvex"; else, where there is no APPDATA (not on Windows),
// $XDG_CONFIG_HOME/Quorvex or ~/.config/Quorvex. Never fails.
//
// Engine code does not call this: it receives the folder from the context that owns it.
std::filesystem::path config_dir();

}  // namespace qx::core
