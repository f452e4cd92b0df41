/*
 * Reserves a place in the running_ count under mu_, checked against limit_, before each spawn on
 * threads_. Each job gives its place back and wakes wait_idle when its body returns.
 */
#include "shell/command_jobs.h"

namespace qx::shell {

CommandJobs::CommandJobs(std::size_t limit, std::stop_token stop)
    : limit_(limit), stop_(std::move(stop)) {}

CommandJobs::~CommandJobs() {
  threads_.join_all();
}

bool CommandJobs::start(std::function<void(std::stop_token)> body) {
  threads_.reap();
  {
    std::lock_guard lock(mu_);
    if (running_ >= limit_) return false;
    ++running_;
  }
  const bool started = threads_.spawn([this, body = std::move(body)] {
    body(stop_);
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
  });
  // A spawn that failed gives back the place reserved above, so the count stays exact.
  if (!started) {
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
  }
  return started;
}

bool CommandJobs::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

std::size_t CommandJobs::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace qx::shell
