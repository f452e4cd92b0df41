#pragma once

// The hand-over of page commands to the program, closed when the program ends: every shell
// hands its pages' calls through one of these, so that once run() returns no call reaches
// the program's state while it is taken down.

#include <functional>
#include <shared_mutex>

#include "platform/shell_api.h"

namespace qx::platform {

class CommandGate {
 public:
  // Calls are handed to on_command from now on.
  void open(std::function<bool(CommandCall&)> on_command);
  // Waits for the calls being handed over; afterwards every call fails with "the program is
  // quitting".
  void close();
  // Hands call to the program, or resolves it with the failure: the program is quitting, or
  // it does not know the command.
  void hand_over(CommandCall& call);

 private:
  // Held shared while a call is handed over; close() takes it whole.
  std::shared_mutex mu_;
  std::function<bool(CommandCall&)> on_command_;
  bool closed_ = false;
};

}  // namespace qx::platform
