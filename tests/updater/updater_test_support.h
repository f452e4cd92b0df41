#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hex.h"
#include "core/json.h"
#include "core/sha256.h"
#include "support/temp_dir.h"
#include "updater/update_events.h"
#include "updater/updater_context.h"

namespace qx::updater::testing {

// Keeps every event and exit request, in order, from whatever thread they come.
class RecordingSink : public UpdateEventSink {
 public:
  struct Event {
    std::string name;
    core::JsonValue payload;
  };

  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), core::parse_json(payload).value_or(core::JsonValue())});
    raw_.push_back(payload);
  }
  void exit_application(int exit_code) override {
    std::lock_guard lock(mu_);
    exits_.push_back(exit_code);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> raw_payloads() const {
    std::lock_guard lock(mu_);
    return raw_;
  }
  std::vector<Event> events_named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& event : events())
      if (event.name == name) out.push_back(event);
    return out;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mu_);
    return exits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> raw_;
  std::vector<int> exits_;
};

inline std::string sha256_hex(std::string_view bytes) {
  return core::hex_encode(core::sha256_digest(bytes));
}

// A manifest document with one package for each (platform, url) given, all describing
// the same content.
inline std::string manifest_text(std::string_view version, std::string_view content,
                                 const std::vector<std::pair<std::string, std::string>>& packages) {
  core::JsonValue list = core::json_object({});
  for (const auto& [platform, url] : packages) {
    list.set(platform,
             core::json_object(
                 {{"url", url}, {"sha256", sha256_hex(content)}, {"size", content.size()}}));
  }
  return core::to_pretty_json(core::json_object({{"version", version},
                                                 {"released_at", "2026-11-02"},
                                                 {"notes", "修复若干问题"},
                                                 {"packages", std::move(list)}}));
}

// A configuration folder and an updater context over it; timings shrunk so nothing waits.
struct UpdaterFixture {
  explicit UpdaterFixture(platform::ProcessRunner& runner)
      : context(dir.path() / "config", runner) {
    context.manifest_urls = {"https://primary.invalid/releases/quorvex-latest.json",
                             "https://fallback.invalid/releases/quorvex-latest.json"};
    context.timings.check_interval = std::chrono::milliseconds(1);
    context.timings.progress_poll = std::chrono::milliseconds(1);
    context.timings.progress_interval = std::chrono::milliseconds(2);
    context.timings.exit_delay = std::chrono::milliseconds(0);
  }

  std::filesystem::path config_dir() const { return context.config_dir; }

  test::TempDir dir{"qx-updater"};
  UpdaterContext context;
};

}  // namespace qx::updater::testing
