/*
 * Turns each session message into synthetic input records handed to a platform::InputSink, with
 * one helper per message kind dispatched from apply_input. All helpers share one InjectorState: a
 * virtual cursor that relative moves accumulate into and that is sent as an absolute move, a
 * screen size read on first need, and the sets of keys and buttons held or possibly held. A key
 * message first releases and presses modifier keys so the machine's modifiers match the message's
 * bits. record_held and release_held_keys keep those sets so that the session's end can let go of
 * everything pressed on the peer's behalf.
 */
#include "engine/controlled/injector.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace qx::engine {
namespace {

using platform::KeyboardInput;
using platform::MouseInput;
using platform::SyntheticInput;

// One wheel notch in the units wheel records carry, 120 as in the Windows wheel delta; wheel_data
// scales notches by it.
constexpr double kWheelNotch = 120;

// Indexed by net::ButtonCode value; data names the X button for the two side buttons and is 0 for
// the others.
struct ButtonFlags {
  std::uint32_t press;
  std::uint32_t release;
  std::int32_t data;
};

constexpr std::array<ButtonFlags, 5> kButtons = {{
    {platform::kMouseLeftDown, platform::kMouseLeftUp, 0},
    {platform::kMouseRightDown, platform::kMouseRightUp, 0},
    {platform::kMouseMiddleDown, platform::kMouseMiddleUp, 0},
    {platform::kMouseXDown, platform::kMouseXUp, 1},  // XBUTTON1
    {platform::kMouseXDown, platform::kMouseXUp, 2},  // XBUTTON2
}};

// The key pressed on the peer's behalf to add each modifier, in the order they are synced.
struct ModifierKey {
  core::ModifierBits bit;
  std::uint32_t code;
};
constexpr std::array<ModifierKey, 4> kModifierPresses = {{
    {core::modifier::kShift, core::vk::kLeftShift},
    {core::modifier::kCtrl, core::vk::kLeftControl},
    {core::modifier::kAlt, core::vk::kLeftAlt},
    {core::modifier::kWin, core::vk::kLeftWin},
}};

// Keys that Windows tells apart from their keypad twins only by the extended flag.
bool is_extended_key(std::uint32_t code) {
  switch (code) {
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x24:  // Page Up, Page Down, End, Home
    case 0x25:
    case 0x26:
    case 0x27:
    case 0x28:  // arrows
    case 0x2C:
    case 0x2D:
    case 0x2E:  // Print Screen, Insert, Delete
    case 0x5B:
    case 0x5C:
    case 0x5D:  // Windows keys, Applications
    case 0x6F:  // keypad Divide
    case 0x90:  // Num Lock
    case 0xA3:
    case 0xA5:  // right Ctrl, right Alt
      return true;
    default:
      return false;
  }
}

// Succeeds only if the sink took the whole batch; a partial take, say 1 record of a 2-record wheel
// batch, becomes a send_input error carrying 1 and 2.
InjectResult send(platform::InputSink& sink, std::span<const SyntheticInput> batch) {
  const std::size_t inserted = sink.inject(batch);
  if (inserted < batch.size()) {
    return std::unexpected(platform::PlatformError::send_input(
        static_cast<std::uint32_t>(inserted), static_cast<std::uint32_t>(batch.size())));
  }
  return {};
}

InjectResult send_one(platform::InputSink& sink, SyntheticInput input) {
  return send(sink, std::span<const SyntheticInput>(&input, 1));
}

// Wheel amounts become i32 by truncation, saturating; NaN says nothing and gives 0.
std::int32_t wheel_data(double notches) {
  // Example: 1.5 notches gives 180, -0.3 gives -36 after truncation toward zero, and 1e9 notches
  // saturates at the i32 maximum.
  const double amount = notches * kWheelNotch;
  if (std::isnan(amount)) return 0;
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(std::trunc(amount), kMin, kMax));
}

void read_screen_size(InjectorState& state) {
  const platform::ScreenSize size = state.sink->screen_size();
  state.screen_width = size.width;
  state.screen_height = size.height;
}

// Sends the virtual cursor as one absolute move; while the screen size is still 0,
// normalized_coordinate turns both coordinates into 0.
InjectResult move_to_cursor(InjectorState& state) {
  return send_one(*state.sink,
                  MouseInput{normalized_coordinate(state.cursor_x, state.screen_width),
                             normalized_coordinate(state.cursor_y, state.screen_height), 0,
                             platform::kMouseMove | platform::kMouseAbsolute});
}

InjectResult apply_move(InjectorState& state, const net::MouseMove& m) {
  // A NaN would stay in the virtual cursor and place every later move nowhere; a move that
  // says nothing usable is dropped.
  if (!std::isfinite(m.dx) || !std::isfinite(m.dy)) return {};
  // The screen size is read only by the first move that finds it unknown; apply_focus reads it
  // again later.
  if (state.screen_width == 0 && state.screen_height == 0) read_screen_size(state);
  state.cursor_x += m.dx;
  state.cursor_y += m.dy;
  // Clamped to the last pixel on each axis, so a cursor at 10 moved by dx -50 lands on 0; a screen
  // size below 1 leaves the cursor unclamped.
  if (state.screen_width >= 1 && state.screen_height >= 1) {
    state.cursor_x = std::clamp(state.cursor_x, 0.0, state.screen_width - 1);
    state.cursor_y = std::clamp(state.cursor_y, 0.0, state.screen_height - 1);
  }
  return move_to_cursor(state);
}

InjectResult apply_button(InjectorState& state, const net::MouseButton& m) {
  // Button values above 4 use the last entry, XBUTTON2; because the index is capped, at() never
  // throws.
  const ButtonFlags& b = kButtons.at(std::min<std::size_t>(static_cast<std::size_t>(m.button), 4));
  auto sent = send_one(*state.sink, MouseInput{0, 0, b.data, m.pressed ? b.press : b.release});
  // Only a failed press is kept as possibly held; a failed release is not recorded anywhere.
  if (!sent && m.pressed) state.unconfirmed_buttons.insert(m.button);
  return sent;
}

// A key press whose failure may have come after the key went down.
InjectResult press_key(InjectorState& state, std::uint32_t code) {
  auto sent = inject_key(*state.sink, code, true);
  if (!sent) state.unconfirmed_keys.insert(code);
  return sent;
}

InjectResult apply_wheel(InjectorState& state, const net::MouseWheel& m) {
  std::vector<SyntheticInput> batch;
  // Vertical goes first and horizontal second in one batch; a zero axis adds no record, so a wheel
  // message of 0,0 sends nothing and succeeds.
  if (m.dy != 0) batch.push_back(MouseInput{0, 0, wheel_data(m.dy), platform::kMouseWheel});
  if (m.dx != 0) batch.push_back(MouseInput{0, 0, wheel_data(m.dx), platform::kMouseHWheel});
  if (batch.empty()) return {};
  return send(*state.sink, batch);
}

InjectResult apply_key(InjectorState& state, const net::Key& k) {
  // Set when the message's own key is a modifier, which keeps that key from being pressed again as
  // its own companion modifier.
  const std::optional<core::ModifierBits> own_bit = core::modifier_bit(k.code);

  // Example: Ctrl+A with LeftShift held. presses gets LeftControl, because no held key has the
  // Ctrl bit, and releases gets LeftShift, because its bit is absent from the message; so the
  // machine goes from Shift to Ctrl before A is sent.
  std::vector<std::uint32_t> presses;
  for (const ModifierKey& mod : kModifierPresses) {
    if ((k.modifiers & mod.bit) == 0) continue;
    if (own_bit == mod.bit) continue;
    const bool held = std::ranges::any_of(
        state.held.keys, [&](std::uint32_t h) { return core::modifier_bit(h) == mod.bit; });
    if (!held) presses.push_back(mod.code);
  }
  std::vector<std::uint32_t> releases;
  for (std::uint32_t held : state.held.keys) {
    if (held == k.code) continue;
    const std::optional<core::ModifierBits> bit = core::modifier_bit(held);
    if (bit && (k.modifiers & *bit) == 0) releases.push_back(held);
  }

  // Releases go first and stop at the first failure; each one that went in is recorded at once, so
  // held keeps matching the machine.
  for (std::uint32_t code : releases) {
    if (auto r = inject_key(*state.sink, code, false); !r) return r;
    record_held(state, net::Key{code, false, 0});
  }
  // Modifiers pressed for a key that then fails are let go again: nothing else would release
  // them before the next key of the session.
  std::vector<std::uint32_t> pressed_for_key;
  const auto undo = [&] {
    for (auto code = pressed_for_key.rbegin(); code != pressed_for_key.rend(); ++code) {
      if (inject_key(*state.sink, *code, false)) record_held(state, net::Key{*code, false, 0});
    }
  };
  // A modifier press that fails undoes the earlier presses of this message in reverse order; the
  // failed one stays in unconfirmed_keys through press_key.
  for (std::uint32_t code : presses) {
    if (auto r = press_key(state, code); !r) {
      undo();
      return r;
    }
    record_held(state, net::Key{code, true, 0});
    pressed_for_key.push_back(code);
  }
  // A modifier the machine already holds would only auto-repeat.
  if (k.pressed && own_bit && state.held.keys.contains(k.code)) return {};
  // Only the message's own key is sent here, and it is not recorded; on failure the companion
  // modifiers are let go again.
  auto result = k.pressed ? press_key(state, k.code) : inject_key(*state.sink, k.code, false);
  if (!result) undo();
  return result;
}

// Focus carries an absolute position rather than a delta and re-reads the screen size; the
// position is not clamped here, but normalized_coordinate caps the value sent.
InjectResult apply_focus(InjectorState& state, const net::FocusEnter& f) {
  if (!std::isfinite(f.x) || !std::isfinite(f.y)) return {};
  state.cursor_x = f.x;
  state.cursor_y = f.y;
  read_screen_size(state);
  return move_to_cursor(state);
}

InjectResult apply_clipboard(InjectorState& state, const net::ClipboardText& c) {
  // A writer left empty by make_injector_state refuses every clipboard message.
  if (!state.set_clipboard_text) {
    return std::unexpected(platform::PlatformError::unsupported("clipboard text"));
  }
  return state.set_clipboard_text(c.text);
}

}  // namespace

// The screen size stays 0 here until the first move or focus reads it; without a known pointer
// position the cursor starts at 0,0.
InjectorState make_injector_state(platform::InputSink& sink,
                                  ClipboardTextWriter set_clipboard_text) {
  InjectorState state;
  state.sink = &sink;
  state.set_clipboard_text = std::move(set_clipboard_text);
  if (const auto pointer = sink.cursor_position()) {
    state.cursor_x = pointer->x;
    state.cursor_y = pointer->y;
  }
  return state;
}

// Maps 0 to 0 and size-1 to 65535; on 1920 pixels, position 959.5 gives 32767.5, which rounds to
// 32768. Sizes of 1 or less give 0, and every result is clamped into range.
std::int32_t normalized_coordinate(double position, double size) {
  if (size <= 1) return 0;
  const double scaled = std::round(position * 65535.0 / (size - 1));
  if (std::isnan(scaled)) return 0;
  return static_cast<std::int32_t>(std::clamp(scaled, 0.0, 65535.0));
}

// Auth and pairing frames get their own refusal text, so a log can tell them apart from other
// session frames.
InjectResult apply_input(InjectorState& state, const net::Message& message) {
  return std::visit(
      [&](const auto& m) -> InjectResult {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, net::MouseMove>) {
          return apply_move(state, m);
        } else if constexpr (std::is_same_v<T, net::MouseButton>) {
          return apply_button(state, m);
        } else if constexpr (std::is_same_v<T, net::MouseWheel>) {
          return apply_wheel(state, m);
        } else if constexpr (std::is_same_v<T, net::Key>) {
          return apply_key(state, m);
        } else if constexpr (std::is_same_v<T, net::ClipboardText>) {
          return apply_clipboard(state, m);
        } else if constexpr (std::is_same_v<T, net::FocusEnter>) {
          return apply_focus(state, m);
        } else if constexpr (std::is_same_v<T, net::Auth>) {
          return std::unexpected(platform::PlatformError::unsupported("auth frame"));
        } else if constexpr (std::is_same_v<T, net::PairHello> ||
                             std::is_same_v<T, net::PairConfirm> ||
                             std::is_same_v<T, net::PairInfo>) {
          return std::unexpected(platform::PlatformError::unsupported("pairing frame"));
        } else {
          return std::unexpected(platform::PlatformError::unsupported("session frame"));
        }
      },
      message);
}

// Also removes the code from the unconfirmed sets, so a press that later goes through, or a
// release of it, no longer counts as possibly held.
void record_held(InjectorState& state, const net::Message& message) {
  state.held.note(message);
  if (const auto* key = std::get_if<net::Key>(&message)) {
    state.unconfirmed_keys.erase(key->code);
  } else if (const auto* button = std::get_if<net::MouseButton>(&message)) {
    state.unconfirmed_buttons.erase(button->button);
  }
}

bool holds_input(const InjectorState& state) {
  return !state.held.keys.empty() || !state.held.buttons.empty() ||
         !state.unconfirmed_keys.empty() || !state.unconfirmed_buttons.empty();
}

InjectResult release_held_keys(InjectorState& state) {
  // state.held is emptied before any release, so apply_key finds no held modifier to release
  // around each release message. merge leaves duplicates in the discarded sets, so a key that is
  // both held and unconfirmed is released once.
  HeldInput held = std::exchange(state.held, {});
  held.keys.merge(std::exchange(state.unconfirmed_keys, {}));
  held.buttons.merge(std::exchange(state.unconfirmed_buttons, {}));
  // Starts as success and takes only the earliest failure.
  InjectResult first;
  for (const net::Message& release : release_messages(held)) {
    // Each release on its own: one that fails must not keep the rest down.
    if (auto r = apply_input(state, release); !r && first) first = std::move(r);
  }
  // A release that failed leaves nothing to retry later: the session is over.
  state.unconfirmed_keys.clear();
  state.unconfirmed_buttons.clear();
  return first;
}

InjectResult inject_key(platform::InputSink& sink, std::uint32_t code, bool pressed) {
  std::uint32_t flags = 0;
  if (is_extended_key(code)) flags |= platform::kKeyExtended;
  if (!pressed) flags |= platform::kKeyUp;
  // The key code is cut to its low 16 bits to fit the record's uint16_t field; the scan code is 0.
  return send_one(sink, KeyboardInput{static_cast<std::uint16_t>(code & 0xFFFF), 0, flags});
}

}  // namespace qx::engine
