/*
 * Implements the test X client behind a private State that holds the display connection, the
 * window and the events collected so far. The constructor only opens the connection, which
 * connected() reports. Every other method uses that connection without checking it, so opening it
 * must have succeeded. Key and button events are selected on the window, so show_window must run
 * before they can arrive. After that, take_events and wait_events drain them, and the grab probes
 * act on the root window.
 */
#include "platform/x_test_client.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <utility>

namespace qx::test {

struct XTestClient::State {
  Display* display = nullptr;
  Window window = 0;
  std::vector<Seen> seen;
};

XTestClient::XTestClient(const std::string& display) : state_(std::make_unique<State>()) {
  state_->display = XOpenDisplay(display.c_str());
}

XTestClient::~XTestClient() {
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

bool XTestClient::connected() const {
  return state_->display != nullptr;
}

bool XTestClient::show_window() {
  Display* d = state_->display;
  const int screen = DefaultScreen(d);
  // Covers the whole screen with no border. override_redirect keeps a window manager from moving
  // or decorating the window.
  state_->window = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, DisplayWidth(d, screen),
                                       DisplayHeight(d, screen), 0, 0, 0);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  XChangeWindowAttributes(d, state_->window, CWOverrideRedirect, &attributes);
  XSelectInput(
      d, state_->window,
      ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapRaised(d, state_->window);
  // Blocks until the server reports that the window is mapped, because input focus can only be set
  // on a viewable window.
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MapNotify && event.xmap.window == state_->window) break;
  }
  XSetInputFocus(d, state_->window, RevertToParent, CurrentTime);
  XSync(d, False);
  return true;
}

std::optional<platform::ScreenPoint> XTestClient::pointer() {
  Window root = 0;
  Window child = 0;
  int x = 0;
  int y = 0;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(state_->display, DefaultRootWindow(state_->display), &root, &child, &x, &y,
                     &wx, &wy, &mask)) {
    return std::nullopt;
  }
  return platform::ScreenPoint{x, y};
}

std::vector<XTestClient::Seen> XTestClient::take_events() {
  Display* d = state_->display;
  // The round trip makes events the server has already sent land in Xlib's queue, so XPending
  // counts them.
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    switch (event.type) {
      case ButtonPress:
      case ButtonRelease:
        state_->seen.push_back(
            {event.type == ButtonPress ? Seen::Kind::ButtonDown : Seen::Kind::ButtonUp,
             event.xbutton.button, (event.xbutton.state & ShiftMask) != 0});
        break;
      case KeyPress:
      case KeyRelease:
        state_->seen.push_back({event.type == KeyPress ? Seen::Kind::KeyDown : Seen::Kind::KeyUp,
                                static_cast<unsigned>(XLookupKeysym(&event.xkey, 0)),
                                (event.xkey.state & ShiftMask) != 0});
        break;
      default:
        break;
    }
  }
  return std::exchange(state_->seen, {});
}

std::vector<XTestClient::Seen> XTestClient::wait_events(std::size_t count,
                                                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Seen> all;
  for (;;) {
    auto more = take_events();
    all.insert(all.end(), more.begin(), more.end());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (all.size() >= count || left.count() <= 0) return all;
    pollfd ready{ConnectionNumber(state_->display), POLLIN, 0};
    // Sleeps until the connection has data or the remaining time runs out. The loop then reads
    // again and checks the deadline once more.
    poll(&ready, 1, static_cast<int>(left.count()));
  }
}

bool XTestClient::pointer_grab_free() {
  Display* d = state_->display;
  // Returns something other than GrabSuccess when another client holds an active grab. The probe's
  // own grab is released at once and flushed by XSync.
  const int result = XGrabPointer(d, DefaultRootWindow(d), False, 0, GrabModeAsync, GrabModeAsync,
                                  None, None, CurrentTime);
  XUngrabPointer(d, CurrentTime);
  XSync(d, False);
  return result == GrabSuccess;
}

bool XTestClient::keyboard_grab_free() {
  Display* d = state_->display;
  const int result =
      XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  XUngrabKeyboard(d, CurrentTime);
  XSync(d, False);
  return result == GrabSuccess;
}

}  // namespace qx::test
