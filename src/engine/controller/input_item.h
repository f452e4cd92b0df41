#pragma once

#include "net/message.h"

namespace qx::engine {

// One captured event as the controller session's loop receives it.
struct InputItem {
  bool has_point = false;
  double x = 0;  // the pointer's screen position in pixels; meaningful only with has_point
  double y = 0;
  net::Message message;  // Key, MouseMove, MouseButton or MouseWheel

  friend bool operator==(const InputItem&, const InputItem&) = default;
};

}  // namespace qx::engine
