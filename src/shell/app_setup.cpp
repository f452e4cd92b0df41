/*
 * Runs once when the shell's loop starts. It loads and normalises the settings, registers the
 * shared state, then starts the services, the background threads, the tray and the floating-window
 * loop, in that order. app_hooks gives the shell three entry points, and commands and window
 * events that arrive before the state is registered are turned away, so the setup order decides
 * when pages get answers. A thread that cannot start, or a tray that cannot be built, ends setup
 * with an error at that point, and the services started earlier keep running.
 */
#include "shell/app_setup.h"

#include <fmt/format.h>

#include "core/engine_log.h"
#include "core/path_text.h"
#include "core/settings_store.h"
#include "shell/account_commands.h"
#include "shell/commands.h"
#include "shell/engine_control.h"
#include "shell/float_window.h"
#include "shell/single_instance.h"
#include "shell/update_sink.h"
#include "shell/window_handlers.h"
#include "updater/helper_launch.h"
#include "updater/update_check.h"

namespace qx::shell {

// Each of the 1024 pixels gets the same four RGBA bytes, so the buffer ends at 4096 bytes.
platform::RgbaImage fallback_tray_icon() {
  platform::RgbaImage image{32, 32, {}};
  image.pixels.reserve(32 * 32 * 4);
  for (int i = 0; i < 32 * 32; ++i)
    image.pixels.insert(image.pixels.end(), {7, 193, 96, 255});
  return image;
}

platform::ShellResult<void> app_setup(App& app) {
  platform::Shell& shell = app.shell();
  // Before the state is registered: no command runs until then.
  install_account_bodies(app);
  updater::remove_old_helper_copies(app.config_dir());
  const auto path = core::settings_path(app.config_dir());
  auto read = core::try_load_settings_from(path, app.services.local);
  if (read) {
    // The file then exists and holds the normalised document; a failed write leaves the
    // program running on the settings in memory.
    (void)core::store_settings(app.config_dir(), *read);
  } else {
    // A file that exists but cannot be read may hold the paired machines: it stays as it is,
    // and the program runs on the defaults until the user saves.
    const std::string text = fmt::format(
        "settings: {} could not be read ({}); running on the "
        "defaults and leaving the file as it is",
        core::path_text(path), read.error().message());
    fmt::print(stderr, "quorvex: {}\n", text);
    core::append_engine_log(app.config_dir(), text);
  }
  // When reading failed, the settings come from load_settings_from on the same path instead, and
  // read is moved from only on success.
  const core::Settings loaded =
      read ? std::move(*read) : core::load_settings_from(path, app.services.local);

  AppState& state = app.register_state(std::make_unique<AppState>(loaded));
  if (app.services.instance) {
    // The action holds the shell by reference and runs each time the single-instance knock
    // arrives.
    app.services.instance->set_show_action([&shell] { show_main_window(shell); });
  }
  sync_autostart(app.services.autostart, loaded.general.autostart,
                 app.services.updater.own_executable, app.config_dir());
  start_discovery_service(app);
  start_engine_service(app);

  // One error value serves every thread start below.
  const platform::ShellResult<void> no_thread =
      std::unexpected(std::string("unable to start a background thread"));
  if (!start_account_threads(app)) return no_thread;
  for (const auto& loop : app.services.background_loops) {
    // The capture copies each loop into its own lambda, while app is shared by reference.
    if (!app.start_background([&app, loop](std::stop_token stop) { loop(app, stop); })) {
      return no_thread;
    }
  }
  const bool checking = app.start_background([&app, &state](std::stop_token stop) {
    ShellUpdateSink sink(app.shell());
    // Each call reads the flag afresh under the settings lock, so a change saved from a page is
    // seen at the next call.
    const auto enabled = [&state] {
      std::lock_guard lock(state.settings->mu);
      return state.settings->value.general.auto_update;
    };
    updater::update_check_loop(app.services.updater, enabled, sink, stop);
  });
  if (!checking) return no_thread;

  platform::TraySpec tray;
  tray.menu = {{"show", "显示 Quorvex", true}, {"quit", "退出 Quorvex", true}};
  tray.tooltip = "Quorvex";
  // A stored PNG that fails to decode falls back to the plain green square.
  tray.icon = shell.decode_png(app.services.tray_icon_png).value_or(fallback_tray_icon());
  tray.menu_on_left_click = false;
  // The menu ids "show" and "quit" go to on_tray_menu_event, and both handlers hold the shell by
  // reference.
  tray.on_menu = [&shell](std::string_view id) { on_tray_menu_event(shell, id); };
  tray.on_icon = [&shell](platform::TrayIconEvent event) { on_tray_icon_event(shell, event); };
  // The tray's own error is returned unchanged.
  if (auto built = shell.create_tray(std::move(tray)); !built) return built;

  // This is started last, after the tray exists and the state is registered.
  const bool floating = app.start_background([&app, &state](std::stop_token stop) {
    float_window_loop(app.shell(), *state.settings, app.services.timings.float_period, stop);
  });
  if (!floating) return no_thread;
  return {};
}

platform::ShellHooks app_hooks(App& app) {
  platform::ShellHooks hooks;
  hooks.on_command = [&app](platform::CommandCall& call) {
    // Before the state exists, the call is answered with a try-again text and reported as handled,
    // so it is not left pending.
    if (!app.has_state()) {
      call.resolve(std::unexpected(std::string("Quorvex 仍在启动，请稍后再试")));
      return true;
    }
    return dispatch_ui_command(app, call);
  };
  hooks.on_window_event = [&app](std::string_view label, platform::WindowEventKind kind) {
    // Window events that arrive before setup are reported as not handled.
    if (!app.has_state()) return false;
    return on_main_window_event(app.shell(), *app.state().settings, label, kind);
  };
  hooks.setup = [&app] { return app_setup(app); };
  return hooks;
}

}  // namespace qx::shell
