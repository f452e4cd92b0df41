#include "platform/linux/linux_local_machine.h"

#include <unistd.h>

#include <array>
#include <climits>

namespace qx::platform {

std::string LinuxLocalMachine::computer_name() const {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return std::string(buffer.data());
}

ScreenSize LinuxLocalMachine::screen_size() const {
  return {1920, 1080};
}

}  // namespace qx::platform
