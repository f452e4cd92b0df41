#include "shell/app.h"

#include <boost/asio/post.hpp>

namespace qx::shell {

App::App(AppServices s) : services(std::move(s)), pool_(services.timings.command_threads) {}

App::~App() {
  {
    std::lock_guard lock(threads_mu_);
    for (auto& t : background_)
      t.request_stop();
  }
  background_.clear();
  pool_.join();
  jobs_.join_all();
  // The engine and discovery go with the state; the engine context outlives the application.
  registered_.store(nullptr);
  state_.reset();
}

AppState& App::register_state(std::unique_ptr<AppState> state) {
  if (!state_) {
    state_ = std::move(state);
    registered_.store(state_.get());
  }
  return *state_;
}

void App::start_background(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(threads_mu_);
  background_.emplace_back(std::move(body));
}

void App::run_blocking(std::function<void()> work) {
  boost::asio::post(pool_, std::move(work));
}

bool App::start_detached_job(std::function<void()> body) {
  jobs_.reap();
  return jobs_.spawn(std::move(body));
}

}  // namespace qx::shell
