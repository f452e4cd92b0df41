#pragma once

// What is wrong with the configuration folder, said once at start on standard error: nothing
// else would tell the user that the log, settings and pairings cannot be kept, or that other
// users could plant files (a link as the log, a settings file) in it.

#include <filesystem>
#include <string>
#include <vector>

namespace qx::core {

// One sentence per problem; none for a private, writable folder. Creates the folder when it is
// missing, as the first save would.
std::vector<std::string> config_folder_problems(const std::filesystem::path& folder);

}  // namespace qx::core
