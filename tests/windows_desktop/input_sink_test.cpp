// The SendInput sink under the injector, read back from the desktop: the records that the
// low-level hooks receive (flags, wheel data, points), where the pointer is, and which keys
// and buttons the system holds down.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/controlled/injector.h"
#include "platform/windows/windows_input_sink.h"
#include "windows_desktop/input_test_support.h"

namespace qx::test {
namespace {

using namespace input;

using net::ButtonCode;

constexpr std::uint32_t kInjectedKey = LLKHF_INJECTED;
constexpr std::uint32_t kExtendedKey = LLKHF_EXTENDED;
constexpr std::uint32_t kReleasedKey = LLKHF_UP;
constexpr std::uint32_t kInjectedMouse = LLMHF_INJECTED;

RawHookEvent key_record(UINT message, std::uint32_t vk, std::uint32_t flags) {
  return {.keyboard = true, .message = message, .vk = vk, .flags = flags | kInjectedKey};
}
RawHookEvent mouse_record(UINT message, int x, int y, std::int16_t data = 0) {
  return {.message = message, .flags = kInjectedMouse, .point = {x, y}, .data = data};
}

// One message for the injector and what the desktop shows of it. The cases run in order on
// one injector state, as the messages of one session do.
struct SinkCase {
  std::string_view name;
  net::Message message;
  std::vector<RawHookEvent> records;
  std::optional<POINT> pointer = std::nullopt;
  std::vector<int> down = {};  // keys and buttons held afterwards
  std::vector<int> up = {};    // keys and buttons no longer held
};

// On the suite's 1280x800 screen.
const SinkCase kCases[] = {
    {"focus enter places the pointer",
     net::FocusEnter{640, 400},
     {mouse_record(WM_MOUSEMOVE, 640, 400)},
     POINT{640, 400}},
    {"a move stops at the top-left corner",
     net::MouseMove{-700, -500},
     {mouse_record(WM_MOUSEMOVE, 0, 0)},
     POINT{0, 0}},
    {"a move stops at the bottom-right corner",
     net::MouseMove{5000, 5000},
     {mouse_record(WM_MOUSEMOVE, 1279, 799)},
     POINT{1279, 799}},
    {"a move is relative to the virtual cursor",
     net::MouseMove{-279, -299},
     {mouse_record(WM_MOUSEMOVE, 1000, 500)},
     POINT{1000, 500}},
    {"left press",
     net::MouseButton{ButtonCode::Left, true},
     {mouse_record(WM_LBUTTONDOWN, 1000, 500)},
     POINT{1000, 500},
     {VK_LBUTTON}},
    {"left release",
     net::MouseButton{ButtonCode::Left, false},
     {mouse_record(WM_LBUTTONUP, 1000, 500)},
     std::nullopt,
     {},
     {VK_LBUTTON}},
    {"right press",
     net::MouseButton{ButtonCode::Right, true},
     {mouse_record(WM_RBUTTONDOWN, 1000, 500)},
     std::nullopt,
     {VK_RBUTTON}},
    {"right release",
     net::MouseButton{ButtonCode::Right, false},
     {mouse_record(WM_RBUTTONUP, 1000, 500)},
     std::nullopt,
     {},
     {VK_RBUTTON}},
    {"middle press",
     net::MouseButton{ButtonCode::Middle, true},
     {mouse_record(WM_MBUTTONDOWN, 1000, 500)},
     std::nullopt,
     {VK_MBUTTON}},
    {"middle release",
     net::MouseButton{ButtonCode::Middle, false},
     {mouse_record(WM_MBUTTONUP, 1000, 500)},
     std::nullopt,
     {},
     {VK_MBUTTON}},
    {"first X button press",
     net::MouseButton{ButtonCode::Back, true},
     {mouse_record(WM_XBUTTONDOWN, 1000, 500, XBUTTON1)},
     std::nullopt,
     {VK_XBUTTON1}},
    {"first X button release",
     net::MouseButton{ButtonCode::Back, false},
     {mouse_record(WM_XBUTTONUP, 1000, 500, XBUTTON1)},
     std::nullopt,
     {},
     {VK_XBUTTON1}},
    {"second X button press",
     net::MouseButton{ButtonCode::Forward, true},
     {mouse_record(WM_XBUTTONDOWN, 1000, 500, XBUTTON2)},
     std::nullopt,
     {VK_XBUTTON2}},
    {"second X button release",
     net::MouseButton{ButtonCode::Forward, false},
     {mouse_record(WM_XBUTTONUP, 1000, 500, XBUTTON2)},
     std::nullopt,
     {},
     {VK_XBUTTON2}},
    {"a notch back", net::MouseWheel{0, -1}, {mouse_record(WM_MOUSEWHEEL, 1000, 500, -120)}},
    {"half a notch right", net::MouseWheel{0.5, 0}, {mouse_record(WM_MOUSEHWHEEL, 1000, 500, 60)}},
    {"both axes, vertical first",
     net::MouseWheel{1, 2},
     {mouse_record(WM_MOUSEWHEEL, 1000, 500, 240), mouse_record(WM_MOUSEHWHEEL, 1000, 500, 120)}},
    {"no wheel movement sends nothing", net::MouseWheel{0, 0}, {}},
    {"a key with ctrl presses left ctrl first",
     net::Key{'A', true, 2},
     {key_record(WM_KEYDOWN, VK_LCONTROL, 0), key_record(WM_KEYDOWN, 'A', 0)},
     std::nullopt,
     {VK_LCONTROL, VK_CONTROL, 'A'}},
    {"its release without ctrl lets go of ctrl first",
     net::Key{'A', false, 0},
     {key_record(WM_KEYUP, VK_LCONTROL, kReleasedKey), key_record(WM_KEYUP, 'A', kReleasedKey)},
     std::nullopt,
     {},
     {VK_LCONTROL, VK_CONTROL, 'A'}},
    {"an arrow is an extended key",
     net::Key{VK_LEFT, true, 0},
     {key_record(WM_KEYDOWN, VK_LEFT, kExtendedKey)},
     std::nullopt,
     {VK_LEFT}},
    {"and so is its release",
     net::Key{VK_LEFT, false, 0},
     {key_record(WM_KEYUP, VK_LEFT, kExtendedKey | kReleasedKey)},
     std::nullopt,
     {},
     {VK_LEFT}},
    {"right ctrl is extended, left shift is not",
     net::Key{VK_RCONTROL, true, 3},
     {key_record(WM_KEYDOWN, VK_LSHIFT, 0), key_record(WM_KEYDOWN, VK_RCONTROL, kExtendedKey)},
     std::nullopt,
     {VK_LSHIFT, VK_RCONTROL}},
    {"a modifier held already is not pressed again",
     net::Key{VK_RCONTROL, true, 3},
     {},
     std::nullopt,
     {VK_LSHIFT, VK_RCONTROL}},
    {"a release without modifiers releases the others",
     net::Key{VK_RCONTROL, false, 0},
     {key_record(WM_KEYUP, VK_LSHIFT, kReleasedKey),
      key_record(WM_KEYUP, VK_RCONTROL, kExtendedKey | kReleasedKey)},
     std::nullopt,
     {},
     {VK_LSHIFT, VK_RCONTROL, VK_SHIFT, VK_CONTROL}},
};

TEST(WindowsSink, InjectsTheMessagesOfTheTable) {
  RawHookRecorder hooks;
  ASSERT_TRUE(hooks.installed());
  platform::WindowsInputSink sink;
  engine::InjectorState state = engine::make_injector_state(sink);
  for (const SinkCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto applied = engine::apply_input(state, c.message);
    ASSERT_TRUE(applied.has_value()) << applied.error().display();
    engine::record_held(state, c.message);
    EXPECT_EQ(hooks.until_marker(), c.records);
    if (c.pointer) {
      POINT p{};
      ASSERT_TRUE(::GetCursorPos(&p));
      EXPECT_EQ(p.x, c.pointer->x);
      EXPECT_EQ(p.y, c.pointer->y);
    }
    for (int vk : c.down)
      EXPECT_TRUE(down(vk)) << "0x" << std::hex << vk << " is not down";
    for (int vk : c.up)
      EXPECT_FALSE(down(vk)) << "0x" << std::hex << vk << " is still down";
  }
}

// What the injector refuses never reaches the desktop.
TEST(WindowsSink, RefusedMessagesSendNothing) {
  RawHookRecorder hooks;
  ASSERT_TRUE(hooks.installed());
  platform::WindowsInputSink sink;
  engine::InjectorState state = engine::make_injector_state(sink);
  const auto refused = engine::apply_input(state, net::Pong{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "unsupported on Windows stage: session frame");
  EXPECT_EQ(hooks.until_marker(), std::vector<RawHookEvent>{});
}

// The injector's virtual cursor starts where the pointer is, so a session's zero move leaves
// it there; the screen is the one the suite's display has.
TEST(WindowsSink, TellsTheScreenAndWhereThePointerIs) {
  platform::WindowsInputSink sink;
  const auto size = sink.screen_size();
  EXPECT_EQ(std::to_string(size.width) + "x" + std::to_string(size.height),
            std::string(std::getenv("QX_DISPLAY_SIZE") ? std::getenv("QX_DISPLAY_SIZE") : ""));
  ASSERT_TRUE(::SetCursorPos(321, 123));
  EXPECT_EQ(sink.cursor_position(), (platform::ScreenPoint{321, 123}));

  engine::InjectorState state = engine::make_injector_state(sink);
  ASSERT_TRUE(engine::apply_input(state, net::MouseMove{0, 0}).has_value());
  POINT p{};
  ASSERT_TRUE(::GetCursorPos(&p));
  EXPECT_EQ(p.x, 321);
  EXPECT_EQ(p.y, 123);
}

}  // namespace
}  // namespace qx::test
