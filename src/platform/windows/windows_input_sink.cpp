/*
 * Turns records into INPUT structures and sends each batch with one SendInput call, every record
 * tagged with the same extra-info value. release_injected_holds walks fixed tables of modifier
 * keys and mouse buttons and, for each that GetAsyncKeyState shows down, injects a single release
 * record through inject, so those releases carry the program's own mark too.
 */
#include "platform/windows/windows_input_sink.h"

#include <windows.h>

#include <array>
#include <vector>

namespace qx::platform {
namespace {

INPUT to_input(const KeyboardInput& key, std::uintptr_t extra_info) {
  INPUT input{};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = key.vk;
  input.ki.wScan = key.scan;
  input.ki.dwFlags = key.flags;
  input.ki.dwExtraInfo = extra_info;
  return input;
}

INPUT to_input(const MouseInput& mouse, std::uintptr_t extra_info) {
  INPUT input{};
  input.type = INPUT_MOUSE;
  input.mi.dx = mouse.dx;
  input.mi.dy = mouse.dy;
  // Wheel amounts are signed; the field is not.
  input.mi.mouseData = static_cast<DWORD>(mouse.mouse_data);
  input.mi.dwFlags = mouse.flags;
  input.mi.dwExtraInfo = extra_info;
  return input;
}

bool held(int vk) {
  // The high bit of the result is set while the key or button is down.
  return (::GetAsyncKeyState(vk) & 0x8000) != 0;
}

// The modifier keys of both sides, with the extended flag that tells the right ones apart.
struct HeldKey {
  std::uint16_t vk;
  std::uint32_t flags;
};
constexpr std::array<HeldKey, 8> kModifierKeys = {{
    {VK_LSHIFT, 0},
    {VK_RSHIFT, 0},
    {VK_LCONTROL, 0},
    {VK_RCONTROL, kKeyExtended},
    {VK_LMENU, 0},
    {VK_RMENU, kKeyExtended},
    {VK_LWIN, kKeyExtended},
    {VK_RWIN, kKeyExtended},
}};

struct HeldButton {
  int vk;
  std::uint32_t release;
  std::int32_t data;
};
// Both extra buttons share one release flag; the data value says which of them is meant.
constexpr std::array<HeldButton, 5> kButtons = {{
    {VK_LBUTTON, kMouseLeftUp, 0},
    {VK_RBUTTON, kMouseRightUp, 0},
    {VK_MBUTTON, kMouseMiddleUp, 0},
    {VK_XBUTTON1, kMouseXUp, XBUTTON1},
    {VK_XBUTTON2, kMouseXUp, XBUTTON2},
}};

}  // namespace

std::size_t send_input_records(std::span<const SyntheticInput> batch, std::uintptr_t extra_info) {
  if (batch.empty()) return 0;
  std::vector<INPUT> inputs;
  inputs.reserve(batch.size());
  for (const SyntheticInput& record : batch) {
    inputs.push_back(std::visit([&](const auto& r) { return to_input(r, extra_info); }, record));
  }
  // SendInput returns how many records it inserted, zero when the whole batch was refused.
  return ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

std::size_t WindowsInputSink::inject(std::span<const SyntheticInput> batch) {
  return send_input_records(batch, kOwnInjectionMark);
}

ScreenSize WindowsInputSink::screen_size() const {
  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  if (width <= 0 || height <= 0) return {};
  return ScreenSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

ReleasedHolds WindowsInputSink::release_injected_holds() {
  ReleasedHolds released;
  for (const HeldKey& key : kModifierKeys) {
    if (!held(key.vk)) continue;
    // One record per call, so each release is counted on its own: a refused one adds zero.
    const SyntheticInput release[] = {KeyboardInput{key.vk, 0, key.flags | kKeyUp}};
    released.keys += inject(release);
  }
  for (const HeldButton& button : kButtons) {
    if (!held(button.vk)) continue;
    const SyntheticInput release[] = {MouseInput{0, 0, button.data, button.release}};
    released.buttons += inject(release);
  }
  return released;
}

std::optional<ScreenPoint> WindowsInputSink::cursor_position() const {
  POINT point;
  if (!::GetCursorPos(&point)) return std::nullopt;
  return ScreenPoint{point.x, point.y};
}

}  // namespace qx::platform
