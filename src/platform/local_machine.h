#pragma once

#include <string>

#include "core/local_machine.h"
#include "core/os_kind.h"
#include "platform/input_sink.h"

namespace qx::platform {

// What this computer says of itself, as the operating system reports it.
class LocalMachine {
 public:
  virtual ~LocalMachine() = default;
  // The computer's name; empty when the system cannot tell it.
  virtual std::string computer_name() const = 0;
  // The primary screen in pixels; zero sizes when unknown.
  virtual ScreenSize screen_size() const = 0;
  virtual core::OsKind os_kind() const = 0;
};

// The record the settings keep of this computer: a name that is empty or blank becomes
// "本机" (a non-blank name is kept as it is, blanks included), and a screen size with a zero
// side counts as unknown, 0 x 0.
core::LocalMachine local_machine_info(const LocalMachine& machine);

}  // namespace qx::platform
