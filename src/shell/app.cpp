/*
 * Holds the registered state and the job pool, whose jobs all receive the quit token. quit() stops
 * that work, and destruction quits, drops the jobs and only then frees the state.
 */
#include "shell/app.h"

#include "shell/single_instance.h"

namespace qx::shell {

App::App(AppServices s)
    : services(std::move(s)),
      jobs_(std::make_unique<CommandJobs>(services.timings.job_limit, services.quit.get_token())) {}

App::~App() {
  quit();
  jobs_.reset();
  // The engine and discovery go with the state; the engine context outlives the application.
  registered_.store(nullptr);
  state_.reset();
}

bool App::quit() {
  services.quit.request_stop();
  if (services.instance) services.instance->set_show_action({});
  return jobs_->wait_idle(services.timings.quit_grace);
}

AppState& App::register_state(std::unique_ptr<AppState> state) {
  // A later registration is ignored, and its state is destroyed when the argument goes out of
  // scope.
  if (!state_) {
    state_ = std::move(state);
    registered_.store(state_.get());
  }
  return *state_;
}

bool App::start_background(std::function<void(std::stop_token)> body) {
  return jobs_->start(std::move(body));
}

bool App::run_blocking(std::function<void()> work) {
  return jobs_->start([work = std::move(work)](std::stop_token) { work(); });
}

bool App::start_detached_job(std::function<void()> body) {
  return run_blocking(std::move(body));
}

}  // namespace qx::shell
