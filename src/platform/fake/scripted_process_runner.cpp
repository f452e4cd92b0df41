/*
 * Answers each run with the current script and records every request and detached start under a
 * mutex, so tests can read them afterwards. A detached start succeeds unless fail_detached has set
 * an error.
 */
#include "platform/fake/scripted_process_runner.h"

namespace qx::platform::fake {

void ScriptedProcessRunner::set_script(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void ScriptedProcessRunner::answer(std::expected<ProcessResult, ProcessError> reply) {
  // The reply is held by the script, and each run returns a copy of it.
  set_script([reply = std::move(reply)](const ProcessRequest&) { return reply; });
}

void ScriptedProcessRunner::fail_detached(std::optional<ProcessError> error) {
  std::lock_guard lock(mu_);
  detached_error_ = std::move(error);
}

std::expected<ProcessResult, ProcessError> ScriptedProcessRunner::run(
    const ProcessRequest& request) {
  Script script;
  {
    std::lock_guard lock(mu_);
    // Recorded before the script runs, so a script can already see its own request in runs().
    runs_.push_back(request);
    // The script is copied out so that a set_script during a run does not affect that run.
    script = script_;
  }
  // Called without the lock so that scripts may run on several threads at once.
  if (!script) return ProcessResult{};
  return script(request);
}

std::expected<void, ProcessError> ScriptedProcessRunner::start_detached(
    const std::string& program, const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  // Recorded even when the start is set to fail.
  detached_.push_back({program, args});
  if (detached_error_) return std::unexpected(*detached_error_);
  return {};
}

std::vector<ProcessRequest> ScriptedProcessRunner::runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

std::vector<ScriptedProcessRunner::DetachedStart> ScriptedProcessRunner::detached() const {
  std::lock_guard lock(mu_);
  return detached_;
}

}  // namespace qx::platform::fake
