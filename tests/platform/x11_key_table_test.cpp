/*
 * Checks the two-way table between X keysyms and the key codes the program uses. Each row of kKeys
 * gives a keysym, the code it must be captured as, and whether injecting that code presses this
 * keysym first. Further tests cover the generic modifier codes, unknown keysyms and codes, and a
 * check that every keysym offered for injection is captured back as its own code.
 */
#include "platform/linux/x11_key_table.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <string_view>

namespace qx::platform::x11 {
namespace {

struct KeyCase {
  std::string_view name;
  Keysym keysym;
  core::KeyCode vk;
  bool preferred;  // injection of vk uses this keysym
};

// Rows marked false are aliases: upper-case A, AltGr, keypad Enter and keypad Home are captured as
// another key's code, but injecting that code presses a different keysym.
const KeyCase kKeys[] = {
    {"letter a", XK_a, 0x41, true},
    {"letter z", XK_z, 0x5A, true},
    {"upper-case A shares the letter's code", XK_A, 0x41, false},
    {"digit 0", XK_0, 0x30, true},
    {"digit 9", XK_9, 0x39, true},
    {"left shift", XK_Shift_L, 0xA0, true},
    {"right shift", XK_Shift_R, 0xA1, true},
    {"left control", XK_Control_L, 0xA2, true},
    {"right control", XK_Control_R, 0xA3, true},
    {"left alt", XK_Alt_L, 0xA4, true},
    {"right alt", XK_Alt_R, 0xA5, true},
    {"AltGr is the right alt", XK_ISO_Level3_Shift, 0xA5, false},
    {"left super is the left Windows key", XK_Super_L, 0x5B, true},
    {"right super", XK_Super_R, 0x5C, true},
    {"F1", XK_F1, 0x70, true},
    {"F12", XK_F12, 0x7B, true},
    {"F24", XK_F24, 0x87, true},
    {"escape", XK_Escape, 0x1B, true},
    {"enter", XK_Return, 0x0D, true},
    {"keypad enter", XK_KP_Enter, 0x0D, false},
    {"backspace", XK_BackSpace, 0x08, true},
    {"tab", XK_Tab, 0x09, true},
    {"space", XK_space, 0x20, true},
    {"page up", XK_Prior, 0x21, true},
    {"page down", XK_Next, 0x22, true},
    {"end", XK_End, 0x23, true},
    {"home", XK_Home, 0x24, true},
    {"left", XK_Left, 0x25, true},
    {"up", XK_Up, 0x26, true},
    {"right", XK_Right, 0x27, true},
    {"down", XK_Down, 0x28, true},
    {"insert", XK_Insert, 0x2D, true},
    {"delete", XK_Delete, 0x2E, true},
    {"keypad home with Num Lock off", XK_KP_Home, 0x24, false},
    {"keypad 7", XK_KP_7, 0x67, true},
    {"semicolon", XK_semicolon, 0xBA, true},
    {"caps lock", XK_Caps_Lock, 0x14, true},
};

TEST(X11KeyTable, TranslatesBothWays) {
  for (const auto& c : kKeys) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vk_from_keysym(c.keysym), c.vk);
    const auto keysyms = keysyms_for_vk(c.vk);
    ASSERT_FALSE(keysyms.empty());
    // Comparing the two booleans checks both directions: a preferred row must come first in the
    // list, and an alias must not.
    EXPECT_EQ(keysyms.front() == c.keysym, c.preferred);
  }
}

// The codes 0x10, 0x11 and 0x12 have no side of their own, so injecting one of them presses the
// left keysym.
TEST(X11KeyTable, GenericModifierCodesPressTheLeftKey) {
  EXPECT_EQ(keysyms_for_vk(0x10).front(), static_cast<Keysym>(XK_Shift_L));
  EXPECT_EQ(keysyms_for_vk(0x11).front(), static_cast<Keysym>(XK_Control_L));
  EXPECT_EQ(keysyms_for_vk(0x12).front(), static_cast<Keysym>(XK_Alt_L));
  // The hooks report the side, never the generic code.
  EXPECT_EQ(vk_from_keysym(XK_Shift_L), 0xA0u);
}

TEST(X11KeyTable, UnknownKeysAndCodes) {
  // An unmapped keysym and keysym zero both give nullopt. A code with no keysym gives an empty
  // list, which callers must check before calling front().
  EXPECT_EQ(vk_from_keysym(XF86XK_AudioMute), std::nullopt);
  EXPECT_EQ(vk_from_keysym(0), std::nullopt);
  EXPECT_TRUE(keysyms_for_vk(0xFF).empty());
  EXPECT_TRUE(keysyms_for_vk(0).empty());
}

// Whatever code injection is asked for comes back as the same code when captured, so keys
// survive a trip through two machines of this kind.
TEST(X11KeyTable, EveryInjectableCodeIsCapturedAsItself) {
  int known = 0;
  for (core::KeyCode vk = 0; vk < 256; ++vk) {
    for (Keysym keysym : keysyms_for_vk(vk)) {
      const auto back = vk_from_keysym(keysym);
      ASSERT_TRUE(back.has_value()) << vk;
      // Generic modifier codes come back as the left key's code.
      const bool generic = vk == 0x10 || vk == 0x11 || vk == 0x12;
      if (!generic) {
        EXPECT_EQ(*back, vk) << "keysym " << keysym;
      }
      ++known;
    }
  }
  // known counts keysyms, not codes, so aliases raise it. A table that lost most of its rows fails
  // here even though the loop above would pass.
  EXPECT_GT(known, 120);
}

}  // namespace
}  // namespace qx::platform::x11
