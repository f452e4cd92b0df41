#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/process_runner.h"

namespace qx::platform::fake {

// A runner that starts nothing: each run is answered by a script that tests set, and every
// request is kept for them to inspect. The script runs while the caller waits, so a test
// can look at files that exist only during a run.
class ScriptedProcessRunner : public ProcessRunner {
 public:
  using Script = std::function<std::expected<ProcessResult, ProcessError>(const ProcessRequest&)>;

  struct DetachedStart {
    std::string program;
    std::vector<std::string> args;
  };

  // The default script answers every run with an exit code of 0 and no output.
  void set_script(Script script);
  // Shorthand for a script that always gives the same answer.
  void answer(std::expected<ProcessResult, ProcessError> reply);
  void fail_detached(std::optional<ProcessError> error);

  std::expected<ProcessResult, ProcessError> run(const ProcessRequest& request) override;
  std::expected<void, ProcessError> start_detached(const std::string& program,
                                                   const std::vector<std::string>& args) override;

  std::vector<ProcessRequest> runs() const;
  std::vector<DetachedStart> detached() const;

 private:
  mutable std::mutex mu_;
  Script script_;
  std::optional<ProcessError> detached_error_;
  std::vector<ProcessRequest> runs_;
  std::vector<DetachedStart> detached_;
};

}  // namespace qx::platform::fake
