#pragma once

#include <filesystem>

namespace qx::updater {

// Whether path can be opened for writing now, without creating or truncating it: an
// executable that still runs cannot be.
bool can_open_for_writing(const std::filesystem::path& path);

}  // namespace qx::updater
