#include "shell/app_context.h"

#include "shell/embedded_pages.h"
#include "updater/updater_context.h"

namespace qx::shell {

std::vector<std::uint8_t> app_icon_png() {
  const EmbeddedFile* file = find_embedded_file("/assets/app-icon.png");
  if (!file) return {};
  const auto bytes = decompress_embedded_file(*file);
  if (!bytes) return {};
  return {bytes->begin(), bytes->end()};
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

  config.windows = {main, floating};
  config.assets = embedded_asset_source();
  config.window_icon_png = app_icon_png();
  return config;
}

}  // namespace qx::shell
