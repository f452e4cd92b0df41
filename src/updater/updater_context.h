#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/version.h"
#include "platform/process_runner.h"

namespace qx::updater {

// The version of this build; update manifests are compared against it.
inline constexpr std::string_view kRunningVersion = core::kAppVersion;

// Where the update service publishes its manifest: a primary address and a fallback that is
// asked when the primary cannot be reached.
inline constexpr std::array<std::string_view, 2> kManifestUrls = {
    "https://updates.quorvex.app/releases/quorvex-latest.json",
    "https://updates-mirror.quorvex.app/releases/quorvex-latest.json",
};

// The largest package an update may announce. The program is a few megabytes; a manifest that
// announces more is refused before anything is fetched, so a hostile or broken update server
// cannot fill the disk.
inline constexpr std::uint64_t kMaxPackageSize = std::uint64_t{1} << 30;  // 1 GiB
// Room that must stay free beside the package: the helper's copy of the program, the backup of
// the old one and whatever else the user's disk holds.
inline constexpr std::uint64_t kFreeSpaceReserve = std::uint64_t{64} << 20;  // 64 MiB

// Bytes available to this user on the volume of a folder; none when the system cannot tell.
std::optional<std::uint64_t> available_space(const std::filesystem::path& folder);

// The package list entry that this program installs.
inline constexpr std::string_view kUpdatePlatform = "windows";

struct UpdaterTimings {
  // Between two rounds of the periodic check; the first round comes one interval after start.
  std::chrono::milliseconds check_interval = std::chrono::hours(6);
  // How long one manifest curl may run in all; curl bounds its transfer at 10 s itself.
  std::chrono::milliseconds manifest_process_bound{20000};
  // The same for the package download, which curl bounds at 600 s.
  std::chrono::milliseconds download_process_bound{610000};
  // While the download runs: how often the child is looked at, and the least time between
  // two progress reports.
  std::chrono::milliseconds progress_poll{40};
  std::chrono::milliseconds progress_interval{150};
  // Between starting the helper and asking the application to exit.
  std::chrono::milliseconds exit_delay{400};
  // The helper's wait for the old executable to be free: how often it tries, and how long
  // before it goes on anyway.
  std::chrono::milliseconds writable_poll{200};
  std::chrono::milliseconds writable_limit{120000};
  // How long unpacking a bundle archive may take.
  std::chrono::milliseconds unzip_process_bound{600000};
};

// The path of the running executable, or the system's text for why it is unknown.
std::expected<std::filesystem::path, std::string> running_executable_path();
// This process's id.
std::uint32_t current_process_id();

// What the updater and its helper mode work with: the configuration folder (for the log and
// the updates folder), the way they start child programs, and the values that tests change.
// The program makes one.
struct UpdaterContext {
  UpdaterContext(std::filesystem::path folder, platform::ProcessRunner& process_runner)
      : config_dir(std::move(folder)), runner(process_runner) {}

  std::filesystem::path config_dir;
  platform::ProcessRunner& runner;
  std::string curl_program = "curl";
  std::vector<std::string> manifest_urls{kManifestUrls.begin(), kManifestUrls.end()};
  // The executable that an update replaces and whose copy runs the helper.
  std::function<std::expected<std::filesystem::path, std::string>()> own_executable =
      running_executable_path;
  std::uint32_t process_id = current_process_id();
  // Asked before a download, for the folder the package goes to.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space =
      available_space;
  UpdaterTimings timings;
  // Requested when the program quits: running curl children are ended, and an install that has
  // not yet started its helper is abandoned.
  std::stop_token stop;
};

// The folder "updates" in the configuration folder: downloaded packages and helper copies.
// Not created here.
std::filesystem::path updates_dir(const std::filesystem::path& config_dir);

}  // namespace qx::updater
