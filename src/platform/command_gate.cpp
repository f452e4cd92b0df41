/*
 * Hands page commands to the program under a shared lock, so that close() waits out the calls in
 * progress.
 */
#include "platform/command_gate.h"

#include <fmt/format.h>

#include <mutex>

namespace qx::platform {

void CommandGate::open(std::function<bool(CommandCall&)> on_command) {
  std::unique_lock opening(mu_);
  on_command_ = std::move(on_command);
}

void CommandGate::close() {
  std::unique_lock closing(mu_);
  // Nothing clears closed_ again; a later open() still leaves every call failing.
  closed_ = true;
}

void CommandGate::hand_over(CommandCall& call) {
  std::shared_lock delivering(mu_);
  if (closed_) {
    call.resolve(std::unexpected(std::string("the program is quitting")));
    return;
  }
  if (!on_command_ || !on_command_(call)) {
    call.resolve(std::unexpected(fmt::format("command {} not found", call.name)));
  }
}

}  // namespace qx::platform
