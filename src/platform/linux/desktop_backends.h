#pragma once

#include <memory>
#include <string>

#include "platform/input_capture.h"
#include "platform/input_sink.h"
#include "platform/local_machine.h"

namespace qx::platform {

// The input side of this computer as the engine and the shell use it.
struct DesktopBackends {
  std::unique_ptr<InputCapture> capture;
  std::unique_ptr<InputSink> sink;
  std::unique_ptr<LocalMachine> machine;
  // The X display in use (":0"), or empty when there is none; then `unavailable` says why.
  std::string display;
  std::string unavailable;
};

// The X11 backends when the display opens (`display` as XOpenDisplay takes it; empty means
// DISPLAY). Without one, stand-ins that let the program run headless: the capture refuses to
// start and the sink refuses every record, each with a text that says why. When a toolkit
// also talks to X, call this after the toolkit has set itself up, so that X errors of the
// toolkit's own connection still reach the toolkit.
DesktopBackends open_desktop_backends(const std::string& display = {});

}  // namespace qx::platform
