#pragma once

#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "updater/manifest.h"
#include "updater/update_events.h"
#include "updater/updater_context.h"

namespace qx::updater {

// The outcome of a version check as the pages receive it: whether the manifest names a newer
// version, and this platform's package.
struct UpdateCheckResult {
  bool available = false;
  std::string current;
  std::string latest;
  std::string notes;
  std::string released_at;
  std::string url;
  std::string filename;  // the url's last path part
  std::string sha256;
  std::uint64_t size = 0;
};

UpdateCheckResult update_check_result(const UpdateManifest& manifest);
std::string update_check_result_json(const UpdateCheckResult& result);
std::string update_check_result_json(const UpdateManifest& manifest);

// The body of the check_update command: the check result's JSON text, or the user text of
// the failed fetch.
std::expected<std::string, std::string> check_update(const UpdaterContext& context);

// The periodic check: every check_interval, when auto_update_enabled says so, fetches the
// manifest and sends "update-available" when it names a newer version. Failures are dropped
// silently: the pages check by themselves when they load. Returns once stop is requested.
void update_check_loop(const UpdaterContext& context,
                       const std::function<bool()>& auto_update_enabled, UpdateEventSink& sink,
                       std::stop_token stop);

}  // namespace qx::updater
