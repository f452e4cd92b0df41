#pragma once

#include <cstdint>
#include <string>

namespace qx::core {

// What this computer says of itself: the source of the own machine record in the settings.
// Produced by the platform layer (platform/local_machine.h); core only carries it.
struct LocalMachine {
  std::string name;
  std::string os = "windows";
  std::uint32_t width = 0;  // 0 x 0 when the screen size is unknown
  std::uint32_t height = 0;

  friend bool operator==(const LocalMachine&, const LocalMachine&) = default;
};

}  // namespace qx::core
