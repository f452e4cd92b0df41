#pragma once

// The work of the asynchronous commands (and the install of an update): each job on a thread
// of its own, so any number run at once, also several of the same command, and a slow one never
// holds up the others. A bound far above what a user can cause stops a runaway caller from
// starting threads without end. When the program quits, the jobs are asked to stop and are
// waited for only a short while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>

#include "engine/supervisor/thread_set.h"

namespace qx::shell {

class CommandJobs {
 public:
  // stop is the program's quit signal; every job receives its token.
  CommandJobs(std::size_t limit, std::stop_token stop);
  CommandJobs(const CommandJobs&) = delete;
  CommandJobs& operator=(const CommandJobs&) = delete;
  // Joins every job, however long it takes: nothing a job uses may go before it.
  ~CommandJobs();

  // Runs body on a new thread; false (and the body is dropped) when limit jobs run already or
  // no thread could be started.
  bool start(std::function<void(std::stop_token)> body);
  // Waits until no job runs or the time is up; true when none runs.
  bool wait_idle(std::chrono::milliseconds limit);
  std::size_t running() const;
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  const std::stop_token stop_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  engine::ThreadSet threads_;
};

}  // namespace qx::shell
