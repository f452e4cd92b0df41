#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen.h"

namespace qx::test {

// A small X client that shows what reached the desktop: a window over the whole screen
// that holds the input focus and records buttons and keys, and the pointer's position.
class XTestClient {
 public:
  struct Seen {
    enum class Kind { ButtonDown, ButtonUp, KeyDown, KeyUp };
    Kind kind;
    unsigned detail = 0;  // button number, or the key's keysym without modifiers
    bool shift = false;   // Shift was down when it happened
    friend bool operator==(const Seen&, const Seen&) = default;
  };

  explicit XTestClient(const std::string& display);
  ~XTestClient();

  bool connected() const;
  // Maps the window, waits until it is shown and gives it the focus.
  bool show_window();
  std::optional<platform::ScreenPoint> pointer();

  // What reached the window so far, after a round trip that brings in everything the
  // server has already sent.
  std::vector<Seen> take_events();
  // Waits up to `limit` for `count` events and returns those that came.
  std::vector<Seen> wait_events(std::size_t count, std::chrono::milliseconds limit);

  // Whether another client holds the pointer or keyboard: a grab of our own is tried and
  // released at once.
  bool pointer_grab_free();
  bool keyboard_grab_free();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qx::test
