#include "platform/windows/windows_input_sink.h"

#include <windows.h>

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

}  // namespace

std::size_t send_input_records(std::span<const SyntheticInput> batch, std::uintptr_t extra_info) {
  if (batch.empty()) return 0;
  std::vector<INPUT> inputs;
  inputs.reserve(batch.size());
  for (const SyntheticInput& record : batch) {
    inputs.push_back(std::visit([&](const auto& r) { return to_input(r, extra_info); }, record));
  }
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

std::optional<ScreenPoint> WindowsInputSink::cursor_position() const {
  POINT point;
  if (!::GetCursorPos(&point)) return std::nullopt;
  return ScreenPoint{point.x, point.y};
}

}  // namespace qx::platform
