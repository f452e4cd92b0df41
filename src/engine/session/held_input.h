#pragma once

// What input sent to or injected on a machine leaves pressed, so that the end of a session or
// of viewing can let go of it.

#include <cstdint>
#include <set>
#include <vector>

#include "net/message.h"

namespace qx::engine {

// The keys and buttons whose last message was a press.
struct HeldInput {
  std::set<std::uint32_t> keys;
  std::set<net::ButtonCode> buttons;

  // Notes a key or button message as held or no longer held; other messages change nothing.
  void note(const net::Message& message);
};

// A release for every held key (first, with no modifier bits) and then every held button.
std::vector<net::Message> release_messages(const HeldInput& held);

}  // namespace qx::engine
