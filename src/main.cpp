#include <fmt/core.h>

#include <filesystem>
#include <string_view>

#include "core/config_dir.h"
#include "core/engine_log.h"
#include "core/settings_store.h"
#include "platform/linux/linux_local_machine.h"
#include "platform/local_machine.h"

namespace {
constexpr std::string_view kVersion = "0.1.0";
}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  const std::filesystem::path folder = qx::core::config_dir();
  const qx::core::LocalMachine local =
      qx::platform::local_machine_info(qx::platform::LinuxLocalMachine{});

  // The first run finds no settings file: loading gives the defaults, and saving creates it.
  const qx::core::Settings settings = qx::core::load_settings(folder, local);
  if (auto saved = qx::core::store_settings(folder, settings); !saved) {
    fmt::print(stderr, "could not save the settings in {}: {}\n", folder.string(),
               saved.error().message());
  }
  qx::core::append_engine_log(folder,
                              fmt::format("quorvex {} started on {}", kVersion, local.name));
  fmt::print("quorvex {}\nconfiguration folder: {}\n", kVersion, folder.string());
  return 0;
}
