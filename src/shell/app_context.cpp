/*
 * Builds the program's shell configuration from embedded data: the main and floating windows, the
 * embedded pages with their script hashes, one capability for the main window, the window icon and
 * the ordered command names.
 */
#include "shell/app_context.h"

#include <fmt/format.h>

#include "platform/shell_capability.h"
#include "shell/commands.h"
#include "shell/embedded_pages.h"
#include "updater/updater_context.h"

namespace qx::shell {

// Returns an empty vector when the file is not embedded or does not decompress, and that is what
// window_icon_png receives.
std::vector<std::uint8_t> app_icon_png() {
  const EmbeddedFile* file = find_embedded_file("/assets/app-icon.png");
  if (!file) return {};
  const auto bytes = decompress_embedded_file(*file);
  if (!bytes) return {};
  return {bytes->begin(), bytes->end()};
}

// Adds one "<service>:default" permission per shell service, then window:allow-minimize and the
// others for the title bar the page draws itself.
platform::Capability main_window_capability() {
  platform::Capability capability{"main", {}};
  for (const std::string_view service : platform::kShellServices)
    capability.permissions.push_back(fmt::format("{}:default", service));
  // The page's own title bar.
  for (const std::string_view action : {"minimize", "close", "start-dragging", "toggle-maximize"})
    capability.permissions.push_back(fmt::format("window:allow-{}", action));
  return capability;
}

platform::ShellConfig build_generated_context() {
  platform::ShellConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(updater::kRunningVersion);
  config.identifier = std::string(kAppIdentifier);

  platform::WindowSpec main;
  main.label = "main";
  main.page = "shell.html";
  main.title = "Quorvex";
  main.width = 880;
  main.height = 640;
  main.visible = true;

  platform::WindowSpec floating;
  floating.label = "float";
  floating.page = "float.html";
  floating.title = "Quorvex 状态";
  floating.width = 336;
  floating.height = 248;
  floating.visible = false;
  floating.transparent = true;
  floating.always_on_top = true;
  floating.skip_taskbar = true;
  // The page's one card (.float-card of web/style.css), where a shell clips the window.
  floating.card = platform::WindowSpec::Card{6, 14};

  config.windows = {main, floating};
  config.assets = embedded_asset_source();
  // Only the source text of each hash is kept.
  for (const ScriptHash& hash : embedded_script_hashes())
    config.script_hashes.emplace_back(hash.source);
  // Only the main window gets a capability; the float window is given none here.
  config.capabilities = {main_window_capability()};
  config.window_icon_png = app_icon_png();
  for (const std::string_view name : ordered_commands())
    config.ordered_commands.emplace_back(name);
  return config;
}

}  // namespace qx::shell
