#pragma once

#include "platform/process_runner.h"

namespace qx::platform {

// Child processes through posix_spawn, with both output pipes polled while the child runs.
// The child gets its own process group so that a child ended at a limit takes whatever it
// started with it.
class PosixProcessRunner : public ProcessRunner {
 public:
  std::expected<ProcessResult, ProcessError> run(const ProcessRequest& request) override;
  std::expected<void, ProcessError> start_detached(const std::string& program,
                                                   const std::vector<std::string>& args) override;
};

}  // namespace qx::platform
