#include "platform/linux/linux_local_machine.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/utf8.h"
#include "platform/linux/x11_connection.h"

namespace qx::platform {

std::string LinuxLocalMachine::computer_name() const {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  // A host name is bytes; the name goes into the settings file, whose next load would set
  // aside a file that is not UTF-8.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
  return core::lossy_utf8(std::span(bytes, std::strlen(buffer.data())));
}

ScreenSize LinuxLocalMachine::screen_size() const {
  if (!display_) return {};
  x11::SigpipeBlock quiet;
  // Asked rarely (for the own machine's record), so a short connection serves and always
  // sees the current size.
  auto connection = x11::Connection::open(*display_);
  if (!connection) return {};
  return connection->screen_size();
}

}  // namespace qx::platform
