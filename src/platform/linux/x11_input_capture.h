#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/input_capture.h"
#include "platform/linux/x11_injected_input.h"

namespace qx::platform {

struct X11CaptureOptions {
  // While control is on the peer, pointer input waits for the warp that the session sends
  // after each move it took; a session that sends none gets it after this long.
  std::chrono::milliseconds warp_wait{200};
  // Motion after this long without any lets the capture ask the server where the pointer
  // is, so that a warp by another program is not measured from.
  std::chrono::milliseconds resync_after{250};
  // What this program's own sink injected on the display: its echo is not user input.
  std::shared_ptr<x11::InjectedInputLog> echoes;
};

// Keyboard and mouse of an X display, read from the raw input events of XInput 2 on the
// root window, which every device sends, synthetic ones included. Each event is turned into
// the hook call that Windows would have made and goes through the shared hook translation,
// so the session sees the same events on both systems. Motion is taken from the raw events'
// deltas (with the server's pointer acceleration applied), and the point reported is where
// the pointer would be without the screen's edge, as a low-level hook reports it: a push
// against an edge moves the point past it, and no motion is lost while the real pointer is
// held at the centre. Swallowing grabs the master devices: raw events still arrive, and the
// rest of the desktop sees nothing. The events are read by a thread of the capture's own,
// started by `start` and joined by `stop`, which sleeps until the X server or a stop has
// something for it; while a session borrows the reading, it is done on the session's thread.
class X11InputCapture : public InputCapture {
 public:
  // Connects to the display (empty: DISPLAY). Fails when it cannot be opened.
  static std::expected<std::unique_ptr<X11InputCapture>, std::string> open(
      const std::string& display, X11CaptureOptions options = {});
  ~X11InputCapture() override;

  std::expected<void, PlatformError> start(CaptureSender events) override;
  void stop() override;
  void set_swallow(bool on) override;
  bool swallowing() const override;
  std::expected<void, std::string> warp(ScreenPoint to) override;
  bool lend_input() override;
  void return_input() override;
  void read_input(std::chrono::milliseconds timeout) override;

  // How often the capture thread has woken up, and how many requests the capture's
  // connection has sent: what an idle capture must leave unchanged.
  std::uint64_t wakeups() const;
  std::uint64_t requests_sent() const;

 private:
  class Impl;
  explicit X11InputCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qx::platform
