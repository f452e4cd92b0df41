/*
 * Routes the pages' commands by name through one table. Each row names a command, lists the
 * arguments it requires with their JSON types, and says whether it runs inline on the calling
 * thread or as a blocking job. dispatch_ui_command looks the name up and checks the argument
 * object with checked_args. It then either resolves the call at once through run_inline, or hands
 * run_async_body to app.run_blocking, which answers later through a shared resolver. save_settings
 * merges a page's document into the live settings so that the pairing data written by the native
 * side survives, then restarts the services that depend on the settings.
 */
#include "shell/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/local_ip.h"
#include "core/own_machine.h"
#include "core/paired_machines.h"
#include "core/settings_json.h"
#include "engine/supervisor/engine_status.h"
#include "shell/engine_control.h"
#include "shell/lan_pairing_commands.h"
#include "shell/log_commands.h"
#include "shell/peer_commands.h"
#include "shell/replies.h"
#include "shell/screen_commands.h"
#include "shell/update_sink.h"
#include "shell/window_handlers.h"
#include "updater/install.h"
#include "updater/update_check.h"

namespace qx::shell {
namespace {

using platform::CommandCall;
using platform::CommandOutcome;
using platform::CommandReply;

enum class ArgType { Text, Bool, Number };

// One argument of a command; checked_args compares its JSON kind with type, and optional lets it
// be absent or null.
struct ArgSpec {
  std::string_view name;
  ArgType type;
  bool optional = false;
};

// The text of a blocking job that ended abnormally, by the area of the command.
enum class Area { None, Account, Devices, Code, Pairing };

// A row of the command table. args holds up to four arguments, of which the first arg_count are
// checked. area is read only on the async path, to word the text of a job that threw.
struct CommandSpec {
  std::string_view name;
  bool async = false;
  std::array<ArgSpec, 4> args{};
  std::size_t arg_count = 0;
  Area area = Area::None;
};

constexpr CommandSpec inline_command(std::string_view name) {
  return {name};
}
constexpr CommandSpec inline_command(std::string_view name, ArgSpec arg) {
  return {name, false, {arg}, 1};
}
constexpr CommandSpec inline_command(std::string_view name, ArgSpec first, ArgSpec second) {
  return {name, false, {first, second}, 2};
}
// Fills args in the order given and counts them in arg_count; the array has room for four.
constexpr CommandSpec async_command(std::string_view name, Area area,
                                    std::initializer_list<ArgSpec> args = {}) {
  CommandSpec spec{name, true};
  spec.area = area;
  for (const ArgSpec& arg : args)
    spec.args[spec.arg_count++] = arg;
  return spec;
}

constexpr ArgSpec text(std::string_view name) {
  return {name, ArgType::Text};
}
constexpr ArgSpec boolean(std::string_view name) {
  return {name, ArgType::Bool};
}

// Lookups go by name with std::ranges::find, so the first row with a given name is the one used.
const std::array kCommands = {
    inline_command("get_settings"),
    inline_command("save_settings", text("settings")),
    inline_command("read_logs", {"limit", ArgType::Number, true}),
    inline_command("export_logs"),
    inline_command("get_local_ip"),
    inline_command("get_status"),
    inline_command("start_engine"),
    inline_command("stop_engine"),
    inline_command("install_update"),
    inline_command("app_version"),
    inline_command("app_install_state"),
    inline_command("get_permissions"),
    inline_command("request_permissions"),
    inline_command("open_permission_settings", text("which")),
    inline_command("screen_input", text("spec")),
    inline_command("screen_frame"),
    inline_command("screen_set_viewing", boolean("on")),
    inline_command("get_pair_request"),
    inline_command("answer_pair_request", {"number", ArgType::Number}, boolean("accept")),
    inline_command("discover_peers"),
    inline_command("show_main_window", {"id", ArgType::Text, true}),
    async_command("check_update", Area::None),
    async_command("auth_register", Area::Account, {text("email"), text("password")}),
    async_command("auth_login", Area::Account, {text("email"), text("password")}),
    async_command("auth_logout", Area::Account),
    async_command("auth_status", Area::Account),
    async_command("devices_list", Area::Devices),
    async_command("devices_unbind", Area::Devices, {text("deviceId")}),
    async_command("devices_connect", Area::Devices,
                  {text("deviceId"), text("name"), text("os"), text("lanIp")}),
    async_command("start_pairing_request", Area::Pairing, {text("id"), text("ip")}),
    async_command("start_pairing_request_ip", Area::Pairing, {text("ip")}),
    async_command("start_code_pairing", Area::Code, {text("code")}),
    async_command("get_my_pair_code", Area::Code),
    async_command("get_code_pair_request", Area::None),
    async_command("answer_code_pair_request", Area::Code, {text("id"), boolean("accept")}),
};

// Takes the names out of the table in the same order, for command_names.
constexpr std::array<std::string_view, kCommands.size()> names_of(
    const std::array<CommandSpec, kCommands.size()>& specs) {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < specs.size(); ++i)
    names[i] = specs[i].name;
  return names;
}
const auto kCommandNames = names_of(kCommands);

// The one name that ordered_commands reports.
constexpr std::array<std::string_view, 1> kOrderedCommands = {"save_settings"};

// Puts the area's wording in front of the exception text; Area::None returns the text alone.
std::string abnormal_end_text(Area area, std::string_view what) {
  switch (area) {
    case Area::Account:
      return fmt::format("登录任务异常结束：{}", what);
    case Area::Devices:
      return fmt::format("设备任务异常结束：{}", what);
    case Area::Code:
      return fmt::format("验证码任务异常结束：{}", what);
    case Area::Pairing:
      return fmt::format("配对任务异常结束：{}", what);
    case Area::None:
      break;
  }
  return std::string(what);
}

std::string_view type_word(ArgType type) {
  switch (type) {
    case ArgType::Text:
      return "a text";
    case ArgType::Bool:
      return "a boolean";
    case ArgType::Number:
      return "a number";
  }
  return "";
}

bool has_type(const nlohmann::json& value, ArgType type) {
  switch (type) {
    case ArgType::Text:
      return value.is_string();
    case ArgType::Bool:
      return value.is_boolean();
    case ArgType::Number:
      return value.is_number();
  }
  return false;
}

// The argument object once every argument the command needs is there with its type.
std::expected<nlohmann::json, std::string> checked_args(const CommandSpec& spec,
                                                        std::string_view args_json) {
  // Parsing runs without exceptions: malformed text, including an empty string, yields a discarded
  // value instead of throwing.
  nlohmann::json args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded() || (!args.is_object() && !args.is_null())) {
    return std::unexpected(fmt::format("command {}: the arguments are no JSON object", spec.name));
  }
  // A null document such as "null" stands for a command sent with no arguments, so argument-free
  // commands pass.
  if (args.is_null()) args = nlohmann::json::object();
  for (std::size_t i = 0; i < spec.arg_count; ++i) {
    const ArgSpec& arg = spec.args[i];
    const auto it = args.find(arg.name);
    // An explicit null counts as absent, so {"limit": null} passes for the optional limit but
    // fails for a required argument.
    const bool absent = it == args.end() || it->is_null();
    if (absent && arg.optional) continue;
    if (absent) {
      return std::unexpected(
          fmt::format("command {}: argument {} is missing", spec.name, arg.name));
    }
    // Only the listed names are checked; extra keys pass through untouched.
    if (!has_type(*it, arg.type)) {
      return std::unexpected(fmt::format("command {}: argument {} must be {}", spec.name, arg.name,
                                         type_word(arg.type)));
    }
  }
  return args;
}

// A count (read_logs) or a request's number (answer_pair_request): a whole number of zero or
// more; none when the argument is absent.
std::expected<std::optional<std::uint64_t>, std::string> whole_number_arg(
    const nlohmann::json& args, std::string_view command, std::string_view name) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::optional<std::uint64_t>{};
  // nlohmann::json stores non-negative integer literals as unsigned, so 25 takes this path.
  // Negative integers match neither branch and fail.
  if (it->is_number_unsigned()) return std::optional<std::uint64_t>{it->get<std::uint64_t>()};
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // A float is accepted only when it is whole, non-negative and below the uint64 range: 3.0
    // gives 3, while 2.5 and -1.0 fail.
    if (value >= 0 && value == std::floor(value) && value < 1.8e19) {
      return std::optional<std::uint64_t>{static_cast<std::uint64_t>(value)};
    }
  }
  return std::unexpected(
      fmt::format("command {}: argument {} must be a whole number", command, name));
}

std::string too_busy_text(std::string_view name) {
  return fmt::format("command {}: too many commands are running; try again later", name);
}

// A machine recorded from a grant holds no token, so the merge of paired machines does not
// keep it; a page whose copy of the settings predates the grant must not drop it either.
void keep_granted_machines(const std::vector<core::Machine>& live, core::Settings& next) {
  for (const core::Machine& m : live) {
    // Only tokenless records whose id starts with "acct-" are candidates, and only when the page's
    // document lacks that id. A page that has the id keeps its own version of the record.
    if (m.token || !m.id.starts_with("acct-")) continue;
    if (std::ranges::find(next.machines, m.id, &core::Machine::id) != next.machines.end()) continue;
    next.machines.push_back(m);
  }
}

std::string_view host_of(const std::optional<std::string>& addr) {
  if (!addr) return {};
  const std::string_view text(*addr);
  return text.substr(0, text.rfind(':'));
}

// How a machine is reached and known (its token, address, relay path and announced install id)
// is written by the native side alone: pairing, a connect, a grant, a session. The page only
// names and places machines, so these fields
// come from the live record of the same id, and a record the native side never wrote as a
// machine to reach (one the page made up, or the own record once the page names another one)
// has none: a token of the page's own would otherwise log in. A record the native side
// replaced by a record of another id for the same machine (same token or address) is not
// brought back either.
void keep_native_pairing(const std::vector<core::Machine>& live, const std::string& self_id,
                         core::Settings& next) {
  // Two records are the same machine when they share a token, or when both have an address with a
  // non-empty host and the hosts match, whatever the ports.
  const auto same_machine = [](const core::Machine& a, const core::Machine& b) {
    return (a.token && a.token == b.token) ||
           (a.addr && b.addr && !host_of(a.addr).empty() && host_of(a.addr) == host_of(b.addr));
  };
  std::erase_if(next.machines, [&](const core::Machine& m) {
    if (m.id == self_id || std::ranges::find(live, m.id, &core::Machine::id) != live.end()) {
      return false;
    }
    return std::ranges::any_of(live, [&](const core::Machine& l) {
      return l.id != self_id && l.token && same_machine(m, l);
    });
  });
  for (core::Machine& m : next.machines) {
    const auto stored = std::ranges::find(live, m.id, &core::Machine::id);
    // A record keeps the live fields only when the live list has its id and the record is the own
    // one in both lists or in neither. If the page names another id as its own, the old own record
    // loses its token and address, and an id unknown to the live list gets none of these fields.
    const bool written = stored != live.end() && (stored->id == self_id) == (m.id == next.self_id);
    m.token = written ? stored->token : std::nullopt;
    m.addr = written ? stored->addr : std::nullopt;
    m.path = written ? stored->path : std::nullopt;
    m.install_id = written ? stored->install_id : std::nullopt;
  }
}

// Wall-clock seconds since the Unix epoch, handed to export_logs.
std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs a synchronous command on the calling thread and returns its reply or failure text. The
// lambdas use at() and get without further checks because checked_args has already confirmed every
// required argument's presence and type.
CommandOutcome run_inline(App& app, std::string_view name, const nlohmann::json& args) {
  const auto text_arg = [&](std::string_view key) { return args.at(key).get<std::string>(); };
  const auto bool_arg = [&](std::string_view key) { return args.at(key).get<bool>(); };

  if (name == "get_settings") return get_settings_json(app);
  if (name == "save_settings") {
    if (auto saved = save_settings(app, text_arg("settings")); !saved) {
      return std::unexpected(saved.error());
    }
    return CommandReply{};
  }
  if (name == "read_logs") {
    const auto limit = whole_number_arg(args, name, "limit");
    if (!limit) return std::unexpected(limit.error());
    // An absent limit reaches read_logs_json as an empty optional.
    return read_logs_json(app.config_dir(), *limit);
  }
  if (name == "export_logs") {
    const auto copy = export_logs(app.config_dir(), unix_seconds_now());
    if (!copy) return std::unexpected(copy.error());
    return copy->string();
  }
  if (name == "get_local_ip") {
    return core::to_pretty_json(core::json_object({{"ip", core::local_ip().value_or("")}}));
  }
  if (name == "get_status") return get_status_json(app);
  if (name == "start_engine") {
    start_engine_command(app);
    return CommandReply{};
  }
  if (name == "stop_engine") {
    stop_engine_service(app);
    return CommandReply{};
  }
  if (name == "install_update") {
    // The download and install run as a detached job that reports through its own sink. The
    // command replies at once, and only a refused start is an error.
    const bool started = app.start_detached_job([&app] {
      ShellUpdateSink sink(app.shell());
      updater::download_verify_install(app.services.updater, sink);
    });
    if (!started) return std::unexpected(too_busy_text(name));
    return CommandReply{};
  }
  if (name == "app_version") return std::string(updater::kRunningVersion);
  if (name == "app_install_state") {
    const auto executable = app.services.updater.own_executable();
    // A missing executable path becomes nullopt, and the reply then describes an empty path.
    return app_install_state_json(executable ? std::optional(*executable) : std::nullopt);
  }
  if (name == "get_permissions" || name == "request_permissions") return permissions_json();
  if (name == "open_permission_settings") {
    return std::unexpected(std::string("only macOS has these permission panes"));
  }
  if (name == "screen_input") {
    screen_input(app.screen_viewer(), text_arg("spec"));
    return CommandReply{};
  }
  if (name == "screen_frame") return screen_frame_json(app.screen_viewer());
  if (name == "screen_set_viewing") {
    screen_set_viewing(app.screen_viewer(), bool_arg("on"), app.config_dir());
    return CommandReply{};
  }
  if (name == "get_pair_request") return get_pair_request(app.state());
  if (name == "answer_pair_request") {
    const auto number = whole_number_arg(args, name, "number");
    if (!number) return std::unexpected(number.error());
    // Numbers start at 1: a missing one names no request.
    return answer_pair_request(app.state(), number->value_or(0), bool_arg("accept"));
  }
  if (name == "discover_peers") return discover_peers(app.state());
  if (name == "show_main_window") {
    // The floating page's way to bring the main window back: that window may not use the
    // shell's window and event services itself.
    show_main_window(app.shell());
    if (const auto id = args.find("id"); id != args.end() && id->is_string()) {
      app.shell().emit("float-locate",
                       core::to_pretty_json(core::json_object({{"id", id->get<std::string>()}})));
    }
    return CommandReply{};
  }
  return std::unexpected(fmt::format("command {} not found", name));
}

// The body of an async command, run on a job thread. Any exception it throws is caught in
// dispatch_ui_command and turned into the area's text.
std::expected<std::string, std::string> run_async_body(App& app, std::string_view name,
                                                       const std::string& args_json) {
  if (name == "check_update") return updater::check_update(app.services.updater);
  if (name == "get_code_pair_request") return get_code_pair_request_json(app.state());
  if (name == "start_pairing_request" || name == "start_pairing_request_ip") {
    // args_json passed checked_args before the job started, so the text arguments these two
    // commands read are present as strings.
    const nlohmann::json args = nlohmann::json::parse(args_json);
    if (name == "start_pairing_request") {
      return start_pairing_request(app, args.at("id").get<std::string>(),
                                   args.at("ip").get<std::string>());
    }
    return start_pairing_request_ip(app, args.at("ip").get<std::string>());
  }
  // Every other async command is looked up among the bodies the services registered by name.
  const auto body = app.services.async_bodies.find(name);
  // Only a program without an account side lacks a body.
  if (body == app.services.async_bodies.end()) {
    return std::unexpected(fmt::format("command {} not found", name));
  }
  return body->second(app, args_json);
}

}  // namespace

std::span<const std::string_view> command_names() {
  return kCommandNames;
}

std::span<const std::string_view> ordered_commands() {
  return kOrderedCommands;
}

std::string get_settings_json(App& app) {
  SharedSettings& live = *app.state().settings;
  // Serialised under the settings lock, so a concurrent change is either wholly in the reply or
  // wholly absent.
  std::lock_guard lock(live.mu);
  return core::to_pretty_json(core::settings_to_json(live.value));
}

std::expected<void, std::string> save_settings(App& app, std::string_view document) {
  const auto parsed = core::parse_json(document);
  // A document that does not parse changes nothing, not even the live copy.
  if (!parsed) return std::unexpected(parsed.error());
  const core::LocalMachine& local = app.services.local;
  core::Settings next = core::settings_from_json(*parsed, local);
  // The lambda receives the live settings and replaces them with the page's document once the
  // native fields are carried over. saved then carries the settings whose general.autostart is
  // synced below.
  const auto saved = change_live_settings(app.config_dir(), local, *app.state().settings,
                                          [&](core::Settings& live) {
                                            // The page may not know of machines paired since it
                                            // last read the settings.
                                            keep_native_pairing(live.machines, live.self_id, next);
                                            // The native fields are settled before the merge, so
                                            // the merge sees no token or address that the page
                                            // supplied itself.
                                            core::merge_paired_machines(live.machines, next);
                                            keep_granted_machines(live.machines, next);
                                            // The own record is refreshed from the local machine
                                            // last, after every machine is in place.
                                            core::refresh_self_machine(next, local);
                                            live = std::move(next);
                                          });
  // A failed store returns its message and leaves the engine, discovery and autostart untouched.
  if (!saved) return std::unexpected(saved.error().message());
  // Only after a successful store are the engine restarted if it runs, discovery started again and
  // the autostart entry matched to the saved flag.
  restart_engine_if_running(app);
  start_discovery_service(app);
  sync_autostart(app.services.autostart, saved->general.autostart,
                 app.services.updater.own_executable, app.config_dir());
  return {};
}

std::string get_status_json(App& app) {
  const std::string engine_status =
      app.state().engine.with([&](const std::optional<engine::EngineHandle>& handle) {
        // With no handle, or one without shared state, the reply is a stopped status.
        if (handle && handle->shared) return engine::current_status_json(*handle->shared);
        return engine::engine_status_json(engine::new_status(engine::phase::kStopped), {});
      });
  // The pages poll the status anyway: the settings revision tells them when the native side
  // has changed the settings (a pairing, a connect, a grant) and their copy must be read again.
  auto status = core::parse_json(engine_status);
  // A status that does not parse as an object goes out unchanged, without settings_rev.
  if (!status || !status->is_object()) return engine_status;
  status->set("settings_rev", app.state().settings->current_revision());
  return core::to_pretty_json(*status);
}

void start_engine_command(App& app) {
  // Counts as running only with shared state, an unfinished thread and an unset stop flag.
  // Otherwise any leftover engine is stopped and a new one started, so a start_engine sent while
  // running does nothing.
  const bool running = app.state().engine.with([](const std::optional<engine::EngineHandle>& h) {
    return h && h->shared && !h->thread.finished() && !h->shared->stop.load();
  });
  if (running) return;
  stop_engine_service(app);
  start_engine_service(app);
}

std::string app_install_state_json(const std::optional<std::filesystem::path>& executable) {
  const std::string path = executable ? executable->string() : std::string();
  std::string bundle = path;
  // Cuts the path just after the first ".app": "/Applications/X.app/Contents/MacOS/x" gives
  // "/Applications/X.app". Without one, the bundle path is the whole path.
  if (const std::size_t app_dir = path.find(".app/"); app_dir != std::string::npos) {
    bundle = path.substr(0, app_dir + 4);
  }
  // Either marker anywhere in the path counts as translocated. An empty path yields false for this
  // and for in_applications.
  const bool translocated = path.find("AppTranslocation") != std::string::npos ||
                            path.find("/var/folders/") != std::string::npos;
  return core::to_pretty_json(core::json_object({
      {"platform", "other"},
      {"bundle_path", bundle},
      {"translocated", translocated},
      {"in_applications", path.starts_with("/Applications/")},
  }));
}

std::string get_code_pair_request_json(AppState& state) {
  return state.code_request.with([](const std::optional<IncomingCodeRequest>& request) {
    // When no request is held, the reply is {"id": null}, which the page reads as nothing waiting.
    if (!request) return core::to_pretty_json(core::json_object({{"id", nullptr}}));
    return core::to_pretty_json(core::json_object(
        {{"id", request->id}, {"name", request->from_name}, {"email", request->from_email}}));
  });
}

bool dispatch_ui_command(App& app, CommandCall& call) {
  // Returns false for a name outside the table, leaving that call unanswered here. Every other
  // call is answered once, with an argument error, an inline reply, the job's reply or the busy
  // text.
  const auto spec = std::ranges::find(kCommands, call.name, &CommandSpec::name);
  if (spec == kCommands.end()) return false;
  auto args = checked_args(*spec, call.args_json);
  if (!args) {
    call.resolve(std::unexpected(args.error()));
    return true;
  }
  if (!spec->async) {
    call.resolve(run_inline(app, spec->name, *args));
    return true;
  }
  // The resolver stays with the call until the job has surely started: a refused job drops its
  // body, and the call must still be answered.
  auto resolve = std::make_shared<platform::CommandResolver>(std::move(call.resolve));
  // The job keeps copies of the name, area and argument text rather than referring to call, and
  // holds app by reference.
  const bool started = app.run_blocking(
      [&app, name = spec->name, area = spec->area, args_json = call.args_json, resolve] {
        std::expected<std::string, std::string> reply;
        // Any exception from a body is caught, so the resolver is still called.
        try {
          reply = run_async_body(app, name, args_json);
        } catch (const std::exception& e) {
          reply = std::unexpected(abnormal_end_text(area, e.what()));
        } catch (...) {
          reply = std::unexpected(abnormal_end_text(area, "unknown error"));
        }
        if (reply) {
          (*resolve)(CommandReply{std::move(*reply)});
        } else {
          (*resolve)(std::unexpected(std::move(reply.error())));
        }
      });
  // A refused job never ran its body, so the resolver kept here answers with the busy text.
  if (!started) (*resolve)(std::unexpected(too_busy_text(spec->name)));
  return true;
}

}  // namespace qx::shell
