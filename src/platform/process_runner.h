#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qx::platform {

// One program to run to its end. The program is started from an argument vector, never
// through a shell, so no argument can change what is run. A program name without a
// folder is looked up on the search path.
struct ProcessRequest {
  std::string program;
  std::vector<std::string> args;  // without the program name itself
  // Written to the child's standard input while its output is read, then the input is
  // closed; without data the input is closed at once.
  std::optional<std::string> input;
  // The child is ended when it runs longer than this or prints more than output_limit
  // bytes on its standard output and standard error together.
  std::chrono::milliseconds time_limit{30000};
  std::size_t output_limit = 8 * 1024 * 1024;
  // The child is ended as soon as stop is requested (the program is quitting); a request
  // whose stop was requested before it ran starts nothing.
  std::stop_token stop;
};

enum class ProcessEnd {
  Exited,          // ended on its own; exit_code holds its status
  Killed,          // ended by a signal that this runner did not send
  TimedOut,        // ended by the runner at the time limit
  OutputTooLarge,  // ended by the runner at the output limit
  Stopped,         // ended by the runner because stop was requested, or never started
};

struct ProcessResult {
  ProcessEnd end = ProcessEnd::Exited;
  int exit_code = 0;  // meaningful when end is Exited
  int signal = 0;     // meaningful when end is Killed
  std::string out;
  std::string err;

  bool succeeded() const { return end == ProcessEnd::Exited && exit_code == 0; }
};

enum class ProcessErrorKind {
  NotFound,     // no such program
  StartFailed,  // the program exists but could not be started
  WaitFailed,   // the child could not be waited for
};

struct ProcessError {
  ProcessErrorKind kind = ProcessErrorKind::StartFailed;
  std::string text;  // the operating system's description
};

// Starts child programs. Standard output and standard error are read at the same time
// while the child runs, so a child that fills one pipe never stalls on it.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs the program to its end (or to a limit) and returns what it printed.
  virtual std::expected<ProcessResult, ProcessError> run(const ProcessRequest& request) = 0;

  // Starts the program so that it outlives this process: no pipes, its own session,
  // nobody waits for it.
  virtual std::expected<void, ProcessError> start_detached(
      const std::string& program, const std::vector<std::string>& args) = 0;
};

}  // namespace qx::platform
