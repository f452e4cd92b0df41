/*
 * Connects the account side to the command surface and to setup's background work.
 * install_account_bodies() registers one body per command name, each reading JSON arguments and
 * calling into the sign-in, device or code-pairing code. live_settings_change() is the path by
 * which those parts change and save the live settings. presence_setup() and
 * start_account_threads() build and start the presence loop and the code-pair poll, both ending on
 * the quit token.
 */
#include "shell/account_commands.h"

#include <nlohmann/json.hpp>

#include "account/http_request.h"
#include "account/sign_in.h"
#include "shell/code_pairing_commands.h"
#include "shell/device_commands.h"
#include "shell/engine_control.h"

namespace qx::shell {
namespace {

// parse throws on malformed JSON, at() on a missing key and get<std::string>() on a value of
// another type, and any of these fails the command.
std::string text_arg(const std::string& args_json, std::string_view key) {
  return nlohmann::json::parse(args_json).at(key).get<std::string>();
}

// The closure holds app by reference, so the application must outlive whoever keeps it.
// keep_unsaved=true is passed on, and only the error code of a failed save comes back out.
engine::SettingsChange live_settings_change(App& app) {
  return [&app](const std::function<bool(core::Settings&)>& change)
             -> std::expected<void, std::error_code> {
    const auto saved = change_live_settings_if_changed(app.config_dir(), app.services.local,
                                                       *app.state().settings, change,
                                                       /*keep_unsaved=*/true);
    if (!saved) return std::unexpected(saved.error());
    return {};
  };
}

}  // namespace

void install_account_bodies(App& app) {
  // The bodies below dereference a.account() without checking it, so they are registered only when
  // an account exists.
  if (!app.account()) return;
  auto& bodies = app.services.async_bodies;
  const auto add = [&bodies](std::string_view name, AsyncCommandBody body) {
    // try_emplace leaves an already registered body in place, so a test's own body wins over
    // these.
    bodies.try_emplace(std::string(name), std::move(body));
  };
  add("auth_login", [](App& a, const std::string& args) -> std::expected<std::string, std::string> {
    return account::auth_login_blocking(*a.account(), account::auth_api_base(),
                                        text_arg(args, "email"), text_arg(args, "password"));
  });
  add("auth_register",
      [](App& a, const std::string& args) -> std::expected<std::string, std::string> {
        return account::auth_register_blocking(*a.account(), account::auth_api_base(),
                                               text_arg(args, "email"), text_arg(args, "password"));
      });
  add("auth_logout", [](App& a, const std::string&) -> std::expected<std::string, std::string> {
    return account::auth_logout_blocking(*a.account(), account::auth_api_base());
  });
  add("auth_status", [](App& a, const std::string&) -> std::expected<std::string, std::string> {
    return account::auth_status_blocking(*a.account(), account::auth_api_base());
  });
  add("devices_list", [](App& a, const std::string&) { return devices_list(a); });
  add("devices_unbind", [](App& a, const std::string& args) {
    return devices_unbind(a, text_arg(args, "deviceId"));
  });
  add("devices_connect", [](App& a, const std::string& args) {
    return devices_connect(a, text_arg(args, "deviceId"), text_arg(args, "name"),
                           text_arg(args, "os"), text_arg(args, "lanIp"));
  });
  add("get_my_pair_code",
      [](App& a, const std::string&) -> std::expected<std::string, std::string> {
        return get_my_pair_code(a);
      });
  add("start_code_pairing", [](App& a, const std::string& args) {
    return start_code_pairing(a, text_arg(args, "code"));
  });
  add("answer_code_pair_request", [](App& a, const std::string& args) {
    return answer_code_pair_request(a, text_arg(args, "id"),
                                    nlohmann::json::parse(args).at("accept").get<bool>());
  });
}

void apply_grants(App& app, const engine::GrantingDevice& device) {
  engine::apply_grants(app.config_dir(), live_settings_change(app), device);
}

engine::PresenceSetup presence_setup(App& app) {
  // Dereferences the account, so a caller must have one; start_account_threads checks for it
  // before any thread calls this.
  return engine::PresenceSetup{
      .account = *app.account(),
      .service_base = account::auth_api_base(),
      .local = app.services.local,
      .change_settings = live_settings_change(app),
      .restart_engine_if_running = [&app] { restart_engine_if_running(app); },
      .timings = app.services.engine.timings,
  };
}

bool start_account_threads(App& app) {
  if (!app.account()) return true;
  // The && leaves the poll thread unstarted when the presence thread fails, and false is returned.
  return app.start_background([&app](std::stop_token stop) {
    engine::run_presence_loop(presence_setup(app), stop);
  }) && app.start_background([&app](std::stop_token stop) {
    incoming_code_request_poll(app, std::move(stop));
  });
}

}  // namespace qx::shell
