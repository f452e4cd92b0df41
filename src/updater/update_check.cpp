/*
 * Turns an update manifest into the check result the pages receive, both as a struct and as pretty
 * JSON, and runs the periodic background check. check_update fetches once and returns the JSON or
 * the fetch's error text. update_check_loop waits one interval per round, then asks
 * auto_update_enabled, fetches the manifest, and emits update-available only for a newer version.
 */
#include "updater/update_check.h"

#include <condition_variable>
#include <mutex>

#include "core/json.h"

namespace qx::updater {

UpdateCheckResult update_check_result(const UpdateManifest& manifest) {
  UpdateCheckResult result;
  result.available = is_newer_version(manifest.version);
  result.current = std::string(kRunningVersion);
  result.latest = manifest.version;
  result.notes = manifest.notes;
  result.released_at = manifest.released_at;
  // Without a package for this platform, url, filename, sha256 and size stay empty or zero, while
  // available may still be true.
  if (const auto package = platform_package(manifest.packages)) {
    result.url = package->url;
    const auto slash = package->url.rfind('/');
    result.filename = slash == std::string::npos ? package->url : package->url.substr(slash + 1);
    result.sha256 = package->sha256;
    result.size = package->size;
  }
  return result;
}

std::string update_check_result_json(const UpdateCheckResult& result) {
  return core::to_pretty_json(core::json_object({
      {"state", result.available ? "available" : "latest"},
      {"current", result.current},
      {"latest", result.latest},
      {"notes", result.notes},
      {"released_at", result.released_at},
      {"url", result.url},
      {"filename", result.filename},
      {"sha256", result.sha256},
      {"size", result.size},
  }));
}

std::string update_check_result_json(const UpdateManifest& manifest) {
  return update_check_result_json(update_check_result(manifest));
}

std::expected<std::string, std::string> check_update(const UpdaterContext& context) {
  auto manifest = fetch_update_manifest(context);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return update_check_result_json(*manifest);
}

void update_check_loop(const UpdaterContext& context,
                       const std::function<bool()>& auto_update_enabled, UpdateEventSink& sink,
                       std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (true) {
    {
      std::unique_lock lock(mutex);
      // Nothing notifies the variable: the wait ends early only when stop is requested.
      wake.wait_for(lock, stop, context.timings.check_interval, [] { return false; });
      if (stop.stop_requested()) break;
    }
    // A disabled round still waits a full interval before it asks again.
    if (!auto_update_enabled()) continue;
    auto manifest = fetch_update_manifest(context);
    // A failed fetch, or a version that is the same or older, is dropped until the next round.
    if (!manifest || !is_newer_version(manifest->version)) continue;
    sink.emit(kUpdateAvailableEvent, update_check_result_json(*manifest));
  }
}

}  // namespace qx::updater
