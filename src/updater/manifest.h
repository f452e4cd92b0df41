#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater/updater_context.h"

namespace qx::updater {

// One installable package of the manifest.
struct UpdatePackage {
  std::string platform;  // its key in "packages"
  std::string url;
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  friend bool operator==(const UpdatePackage&, const UpdatePackage&) = default;
};

// The update service's description of the newest version.
struct UpdateManifest {
  std::string version;  // as the manifest holds it; parses as a version
  std::string released_at;
  std::string notes;
  std::vector<UpdatePackage> packages;  // in the manifest's order
};

// The user text for a service that cannot be reached.
std::string update_server_unreachable();

// Checks a manifest document; the error is the user text that names what is wrong.
std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text);

// Fetches the manifest from the primary address, then from the fallback when the primary gave
// nothing usable. Blocks for the curl children (each bounded at 10 s of transfer).
std::expected<UpdateManifest, std::string> fetch_update_manifest(const UpdaterContext& context);

// Whether version parses and is greater than the running version.
bool is_newer_version(std::string_view version);

// The first package for this program's platform.
std::optional<UpdatePackage> platform_package(std::span<const UpdatePackage> packages);

}  // namespace qx::updater
