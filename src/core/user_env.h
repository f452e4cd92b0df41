#pragma once

// What the program reads of the user's environment, as UTF-8 whatever the platform keeps.

#include <filesystem>
#include <optional>
#include <string>

namespace qx::core {

// The variable's value; none when it is unset or not valid Unicode.
std::optional<std::string> unicode_env(const char* name);

// The user's home (profile) folder; empty when the system names none.
std::filesystem::path home_dir();

}  // namespace qx::core
