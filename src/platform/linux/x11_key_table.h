#pragma once

#include <optional>
#include <vector>

#include "core/key_codes.h"

namespace qx::platform::x11 {

// An X keysym; the same type as Xlib's, named here so that users need no X header.
using Keysym = unsigned long;

// The one table between X keysyms and the Windows virtual-key codes that captured input and
// peers speak. Capture reads it from keysym to code, injection from code to keysym; several
// keysyms may share a code (both cases of a letter, the keypad's Enter), and the first row of
// a code names the keysym that injection prefers.

// The code of a keysym, or none for keys the table does not know.
std::optional<core::KeyCode> vk_from_keysym(Keysym keysym);

// The keysyms that can produce a code, preferred first; empty for unknown codes.
std::vector<Keysym> keysyms_for_vk(core::KeyCode vk);

}  // namespace qx::platform::x11
