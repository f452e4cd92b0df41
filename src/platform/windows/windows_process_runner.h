#pragma once

#include <string>
#include <vector>

#include "platform/process_runner.h"

namespace qx::platform {

// Child processes through CreateProcessW. The argument vector becomes one command line quoted
// by the rules the C runtime uses to split it again, so no argument can change what is run.
// Both output pipes are read while the child runs, and the child is started inside a job
// object, so a child ended at a limit or by a stop request takes whatever it started with it.
// Each child inherits exactly its own three standard handles, whatever other threads start.
class WindowsProcessRunner : public ProcessRunner {
 public:
  std::expected<ProcessResult, ProcessError> run(const ProcessRequest& request) override;
  std::expected<void, ProcessError> start_detached(const std::string& program,
                                                   const std::vector<std::string>& args) override;
};

// One argument quoted for a Windows command line: as it is when it has no blank, tab, quote or
// line break (and is not empty), else in quotes with backslashes before a quote or the end
// doubled.
std::wstring quote_windows_argument(std::wstring_view argument);

// The program and its arguments as one command line.
std::wstring windows_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace qx::platform
