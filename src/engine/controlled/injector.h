#pragma once

// The controlled side's injector: turns session messages into synthetic input at the SendInput
// level. It keeps a virtual cursor on the primary screen (relative motion becomes absolute
// moves), keeps the machine's modifier keys in step with each key message, and remembers what
// it holds down so that the end of a session never leaves a key or button stuck.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/key_codes.h"
#include "engine/session/held_input.h"
#include "net/message.h"
#include "platform/input_sink.h"
#include "platform/platform_error.h"

namespace qx::engine {

using InjectResult = std::expected<void, platform::PlatformError>;

// Puts received clipboard text on the local clipboard.
using ClipboardTextWriter = std::function<InjectResult(const std::string& text)>;

struct InjectorState {
  platform::InputSink* sink = nullptr;
  // Empty while this machine cannot take clipboard text: such messages are refused.
  ClipboardTextWriter set_clipboard_text;

  double cursor_x = 0;  // primary-screen pixels
  double cursor_y = 0;
  HeldInput held;
  // Presses that were reported as failed. A failure may come after the input went in (the
  // display refused a later request of the same call, say), so they do not count as held for
  // the modifier keys, but the end of the session lets go of them too.
  std::set<std::uint32_t> unconfirmed_keys;
  std::set<net::ButtonCode> unconfirmed_buttons;
  double screen_width = 0;  // 0 until first needed
  double screen_height = 0;
};

// A fresh state whose virtual cursor starts where the real pointer is, so that the first move
// (the session's zero-move probe included) does not make the pointer jump.
InjectorState make_injector_state(platform::InputSink& sink,
                                  ClipboardTextWriter set_clipboard_text = {});

// 0..65535 across an axis of `size` pixels, as absolute SendInput moves expect.
std::int32_t normalized_coordinate(double position, double size);

// Injects one message. Pointer, button, wheel, key, clipboard text and focus messages are
// applied; every other kind is refused with an Unsupported error.
InjectResult apply_input(InjectorState& state, const net::Message& message);

// Notes a key or button that was just pressed or released as held or no longer held.
void record_held(InjectorState& state, const net::Message& message);

// Whether the injector holds a key or button down, or may hold one (a press reported as failed).
bool holds_input(const InjectorState& state);

// Releases every key (first) and button the injector holds or may hold (a press reported as
// failed); a failed release does not keep the others down. Gives the first failure; the
// state is left holding nothing either way.
InjectResult release_held_keys(InjectorState& state);

// One keyboard record for the key, extended where the key needs it.
InjectResult inject_key(platform::InputSink& sink, std::uint32_t code, bool pressed);

}  // namespace qx::engine
