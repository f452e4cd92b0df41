#pragma once

#include <X11/Xlib.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/screen.h"

namespace qx::platform::x11 {

// One connection to an X display. Xlib's own answer to a lost server or a refused request
// is to end the process; a connection opened here instead notes what happened, so that a
// display going away costs only the input that needed it. Not for use by two threads at a
// time: each owner serialises its calls.
class Connection {
 public:
  // Opens the named display, or the one in DISPLAY when `name` is empty. The error names
  // the display that could not be opened.
  static std::expected<Connection, std::string> open(const std::string& name);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  Display* display() const;
  Window root() const;
  // The display's name as Xlib resolved it (":1", "host:0.0").
  std::string name() const;

  // True once the server has gone away; every later request is dropped.
  bool lost() const;
  // How many requests the server refused so far.
  std::uint32_t refused_requests() const;
  // Waits until the server has handled every request sent so far; false when one of them
  // was refused or the server is gone.
  bool sync();

  // The size of the root window as the server reports it now (it follows screen changes).
  ScreenSize screen_size();
  // The pointer on the root window, or none when it is on another screen or the server is
  // gone.
  std::optional<ScreenPoint> pointer();

  // What the process-wide error handlers update; opaque outside this unit.
  struct State;

 private:
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// While alive, a write to an X server that has gone away raises no SIGPIPE on this thread
// (it would end the process); the signal such a write left pending is taken back. Every
// entry point that talks to the server holds one.
class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace qx::platform::x11
