#include "engine/session/held_input.h"

#include <variant>

namespace qx::engine {

void HeldInput::note(const net::Message& message) {
  if (const auto* key = std::get_if<net::Key>(&message)) {
    if (key->pressed) {
      keys.insert(key->code);
    } else {
      keys.erase(key->code);
    }
  } else if (const auto* button = std::get_if<net::MouseButton>(&message)) {
    if (button->pressed) {
      buttons.insert(button->button);
    } else {
      buttons.erase(button->button);
    }
  }
}

std::vector<net::Message> release_messages(const HeldInput& held) {
  std::vector<net::Message> releases;
  for (std::uint32_t code : held.keys)
    releases.emplace_back(net::Key{code, false, 0});
  for (net::ButtonCode button : held.buttons)
    releases.emplace_back(net::MouseButton{button, false});
  return releases;
}

}  // namespace qx::engine
