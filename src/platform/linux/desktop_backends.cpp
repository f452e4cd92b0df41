#include "platform/linux/desktop_backends.h"

#include <cstdlib>

#include "platform/linux/headless_input.h"
#include "platform/linux/linux_local_machine.h"
#include "platform/linux/x11_input_capture.h"
#include "platform/linux/x11_input_sink.h"

namespace qx::platform {
namespace {

DesktopBackends headless(std::string reason) {
  DesktopBackends backends;
  backends.capture = std::make_unique<HeadlessInputCapture>(reason);
  backends.sink = std::make_unique<HeadlessInputSink>();
  backends.machine = std::make_unique<LinuxLocalMachine>();
  backends.unavailable = std::move(reason);
  return backends;
}

}  // namespace

DesktopBackends open_desktop_backends(const std::string& display) {
  const char* from_environment = std::getenv("DISPLAY");
  if (display.empty() && (from_environment == nullptr || *from_environment == '\0')) {
    return headless("DISPLAY is not set");
  }
  // The sink's injection on a peer's behalf comes back to the capture as raw events; the
  // log they share lets the capture tell that echo from the user's input.
  auto echoes = std::make_shared<x11::InjectedInputLog>();
  auto sink = X11InputSink::open(display, echoes);
  if (!sink) return headless(sink.error());
  auto capture = X11InputCapture::open(display, {.echoes = echoes});
  if (!capture) return headless(capture.error());

  DesktopBackends backends;
  backends.display = display.empty() ? std::string(from_environment) : display;
  backends.capture = std::move(*capture);
  backends.sink = std::move(*sink);
  backends.machine = std::make_unique<LinuxLocalMachine>(display);
  return backends;
}

}  // namespace qx::platform
