#pragma once

#include "platform/shell_api.h"
#include "updater/update_events.h"

namespace qx::shell {

// The updater's events go to every page; its exit request ends the shell's event loop.
class ShellUpdateSink : public updater::UpdateEventSink {
 public:
  explicit ShellUpdateSink(platform::Shell& shell) : shell_(shell) {}
  void emit(std::string_view event, const std::string& payload) override {
    shell_.emit(event, payload);
  }
  void exit_application(int exit_code) override { shell_.exit(exit_code); }

 private:
  platform::Shell& shell_;
};

}  // namespace qx::shell
