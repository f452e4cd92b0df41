/*
 * Shared updater test helpers. A thread-safe sink records events and exit requests, and two
 * builders produce digests and manifest text. A runner runs processes for real but hands detached
 * starts to a scripted fake. Two readers return engine-log lines and file text. UpdaterFixture
 * gives each test a temporary configuration folder and a context with unreachable addresses and
 * millisecond timings.
 */
#pragma once

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine_log.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/private_file.h"
#include "core/sha256.h"
#include "platform/fake/scripted_process_runner.h"
#include "platform/linux/posix_process_runner.h"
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
    // Payloads are parsed so tests can read fields. Text that is not JSON becomes a default
    // JsonValue, and raw_ keeps the exact text.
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
  // Filters a copy taken under the lock, so the lock is not held while filtering.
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
  // Mutable so the const readers can lock. The readers return copies, so callers can iterate while
  // other threads keep emitting.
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
  // Every package gets the digest and size of the same content, so one served body matches any of
  // them. For example, content "pkg" gives size 3.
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

// Runs programs for real (curl, unzip) but records detached starts instead of making them, so
// that no test starts a helper or opens a folder on the desktop.
class RealRunsRecordedStarts : public platform::ProcessRunner {
 public:
  std::expected<platform::ProcessResult, platform::ProcessError> run(
      const platform::ProcessRequest& request) override {
    return real.run(request);
  }
  std::expected<void, platform::ProcessError> start_detached(
      const std::string& program, const std::vector<std::string>& args) override {
    // Detached starts go to the scripted runner, so no helper program or folder is actually
    // opened.
    return starts.start_detached(program, args);
  }

  platform::PosixProcessRunner real;
  platform::fake::ScriptedProcessRunner starts;
};

// The engine log's lines without their time stamps.
inline std::vector<std::string> log_lines(const std::filesystem::path& config_dir) {
  std::vector<std::string> lines;
  const std::string text = core::read_text_file(core::engine_log_path(config_dir)).value_or("");
  std::size_t start = 0;
  while (start < text.size()) {
    // On a last line without a newline, find returns npos and min clamps it to the text size. That
    // line is taken whole and the loop ends; a trailing newline adds no empty line. For example,
    // "[t] a\nb" gives "a" and "b".
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    // The stamp ends at the first "] ", and a line without one is kept whole.
    const std::size_t stamp = line.find("] ");
    lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
    start = end + 1;
  }
  return lines;
}

inline std::string file_text(const std::filesystem::path& path) {
  // An unreadable file reads as "<missing>", so comparisons fail on a visible value instead of
  // matching empty text.
  return core::read_text_file(path).value_or("<missing>");
}

// A configuration folder and an updater context over it; timings shrunk so nothing waits.
struct UpdaterFixture {
  explicit UpdaterFixture(platform::ProcessRunner& runner)
      : context(dir.path() / "config", runner) {
    // The .invalid domain never resolves, so a test that forgets to set its own addresses cannot
    // reach a real server.
    context.manifest_urls = {"https://primary.invalid/releases/quorvex-latest.json",
                             "https://fallback.invalid/releases/quorvex-latest.json"};
    context.timings.check_interval = std::chrono::milliseconds(1);
    context.timings.progress_poll = std::chrono::milliseconds(1);
    context.timings.progress_interval = std::chrono::milliseconds(2);
    context.timings.exit_delay = std::chrono::milliseconds(0);
    context.timings.writable_poll = std::chrono::milliseconds(1);
    context.timings.writable_limit = std::chrono::milliseconds(20);
  }

  std::filesystem::path config_dir() const { return context.config_dir; }

  test::TempDir dir{"qx-updater"};
  UpdaterContext context;
};

}  // namespace qx::updater::testing
