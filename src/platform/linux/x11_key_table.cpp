#include "platform/linux/x11_key_table.h"

#include <X11/keysym.h>

#include <array>
#include <cstddef>

namespace qx::platform::x11 {
namespace {

namespace vk = core::vk;

// Codes that the shared list of key codes does not name.
constexpr core::KeyCode kPause = 0x13;
constexpr core::KeyCode kCapsLock = 0x14;
constexpr core::KeyCode kPrintScreen = 0x2C;
constexpr core::KeyCode kInsert = 0x2D;
constexpr core::KeyCode kApps = 0x5D;
constexpr core::KeyCode kNumpad0 = 0x60;  // the keypad digits are 0x60 to 0x69
constexpr core::KeyCode kMultiply = 0x6A;
constexpr core::KeyCode kAdd = 0x6B;
constexpr core::KeyCode kSeparator = 0x6C;
constexpr core::KeyCode kSubtract = 0x6D;
constexpr core::KeyCode kDecimal = 0x6E;
constexpr core::KeyCode kDivide = 0x6F;
constexpr core::KeyCode kNumLock = 0x90;
constexpr core::KeyCode kScrollLock = 0x91;
// Punctuation keys of a US layout, named by the character they give without Shift.
constexpr core::KeyCode kSemicolon = 0xBA;
constexpr core::KeyCode kEqual = 0xBB;
constexpr core::KeyCode kComma = 0xBC;
constexpr core::KeyCode kMinus = 0xBD;
constexpr core::KeyCode kPeriod = 0xBE;
constexpr core::KeyCode kSlash = 0xBF;
constexpr core::KeyCode kGrave = 0xC0;
constexpr core::KeyCode kBracketLeft = 0xDB;
constexpr core::KeyCode kBackslash = 0xDC;
constexpr core::KeyCode kBracketRight = 0xDD;
constexpr core::KeyCode kApostrophe = 0xDE;
constexpr core::KeyCode kIsoExtra = 0xE2;  // the extra key beside left Shift on ISO keyboards

constexpr int kFunctionKeys = 24;

struct Row {
  Keysym keysym;
  core::KeyCode vk;
};

constexpr Row kFixedRows[] = {
    {XK_BackSpace, vk::kBackspace},
    {XK_Tab, vk::kTab},
    {XK_ISO_Left_Tab, vk::kTab},  // Tab with Shift on most layouts
    {XK_Return, vk::kEnter},
    {XK_KP_Enter, vk::kEnter},
    {XK_Pause, kPause},
    {XK_Caps_Lock, kCapsLock},
    {XK_Escape, vk::kEscape},
    {XK_space, vk::kSpace},
    {XK_Prior, vk::kPageUp},
    {XK_Next, vk::kPageDown},
    {XK_End, vk::kEnd},
    {XK_Home, vk::kHome},
    {XK_Left, vk::kLeft},
    {XK_Up, vk::kUp},
    {XK_Right, vk::kRight},
    {XK_Down, vk::kDown},
    {XK_Print, kPrintScreen},
    {XK_Insert, kInsert},
    {XK_Delete, vk::kDelete},
    // The keypad's second meanings while Num Lock is off are the navigation keys.
    {XK_KP_Prior, vk::kPageUp},
    {XK_KP_Next, vk::kPageDown},
    {XK_KP_End, vk::kEnd},
    {XK_KP_Home, vk::kHome},
    {XK_KP_Left, vk::kLeft},
    {XK_KP_Up, vk::kUp},
    {XK_KP_Right, vk::kRight},
    {XK_KP_Down, vk::kDown},
    {XK_KP_Insert, kInsert},
    {XK_KP_Delete, vk::kDelete},
    {XK_Super_L, vk::kLeftWin},
    {XK_Super_R, vk::kRightWin},
    {XK_Menu, kApps},
    {XK_KP_Multiply, kMultiply},
    {XK_KP_Add, kAdd},
    {XK_KP_Separator, kSeparator},
    {XK_KP_Subtract, kSubtract},
    {XK_KP_Decimal, kDecimal},
    {XK_KP_Divide, kDivide},
    {XK_Num_Lock, kNumLock},
    {XK_Scroll_Lock, kScrollLock},
    // The hooks report the side of a modifier; the generic codes that peers send on release
    // are pressed through the left key.
    {XK_Shift_L, vk::kLeftShift},
    {XK_Shift_R, vk::kRightShift},
    {XK_Control_L, vk::kLeftControl},
    {XK_Control_R, vk::kRightControl},
    {XK_Alt_L, vk::kLeftAlt},
    {XK_Alt_R, vk::kRightAlt},
    {XK_ISO_Level3_Shift, vk::kRightAlt},  // the right Alt key of layouts with AltGr
    {XK_Meta_L, vk::kLeftAlt},
    {XK_Shift_L, vk::kShift},
    {XK_Control_L, vk::kControl},
    {XK_Alt_L, vk::kAlt},
    {XK_semicolon, kSemicolon},
    {XK_equal, kEqual},
    {XK_comma, kComma},
    {XK_minus, kMinus},
    {XK_period, kPeriod},
    {XK_slash, kSlash},
    {XK_grave, kGrave},
    {XK_bracketleft, kBracketLeft},
    {XK_backslash, kBackslash},
    {XK_bracketright, kBracketRight},
    {XK_apostrophe, kApostrophe},
    {XK_less, kIsoExtra},
};

constexpr std::size_t kRowCount = std::size(kFixedRows) + 26 * 2 + 10 + 10 + kFunctionKeys;

// Letters (lower case first, so that injection never needs Shift), digits, keypad digits and
// function keys, then the fixed rows.
constexpr std::array<Row, kRowCount> make_table() {
  std::array<Row, kRowCount> rows{};
  std::size_t n = 0;
  for (core::KeyCode i = 0; i < 26; ++i)
    rows[n++] = {XK_a + i, vk::kLetterA + i};
  for (core::KeyCode i = 0; i < 26; ++i)
    rows[n++] = {XK_A + i, vk::kLetterA + i};
  for (core::KeyCode i = 0; i < 10; ++i)
    rows[n++] = {XK_0 + i, vk::kDigit0 + i};
  for (core::KeyCode i = 0; i < 10; ++i)
    rows[n++] = {XK_KP_0 + i, kNumpad0 + i};
  for (core::KeyCode i = 0; i < kFunctionKeys; ++i)
    rows[n++] = {XK_F1 + i, vk::kF1 + i};
  for (const Row& row : kFixedRows)
    rows[n++] = row;
  return rows;
}

constexpr auto kTable = make_table();

}  // namespace

std::optional<core::KeyCode> vk_from_keysym(Keysym keysym) {
  for (const Row& row : kTable) {
    if (row.keysym == keysym) return row.vk;
  }
  return std::nullopt;
}

std::vector<Keysym> keysyms_for_vk(core::KeyCode code) {
  std::vector<Keysym> keysyms;
  for (const Row& row : kTable) {
    if (row.vk == code) keysyms.push_back(row.keysym);
  }
  return keysyms;
}

}  // namespace qx::platform::x11
