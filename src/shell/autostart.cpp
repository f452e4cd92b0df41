#include "shell/autostart.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <system_error>

#include "core/engine_log.h"
#include "core/path_text.h"
#include "core/private_file.h"

namespace qx::shell {
namespace {

constexpr std::string_view kValueName = "Quorvex";

}  // namespace

std::expected<void, std::string> RunKeyAutostart::apply(bool enabled,
                                                        const std::filesystem::path& program) {
  platform::ProcessRequest request;
  request.program = "reg";
  if (enabled) {
    request.args = {"add", key_,     "/v", std::string(kValueName),
                    "/t",  "REG_SZ", "/d", fmt::format("\"{}\"", core::path_text(program)),
                    "/f"};
  } else {
    request.args = {"delete", key_, "/v", std::string(kValueName), "/f"};
  }
  const auto result = runner_.run(request);
  if (!result) return std::unexpected(result.error().text);
  if (result->succeeded()) return {};
  if (!enabled) {
    // `reg delete` also fails when the value is not there, which is the state asked for. Its
    // message is in the user's language, so a query tells the two apart: it fails only for a
    // value (or key) that does not exist.
    request.args = {"query", key_, "/v", std::string(kValueName)};
    const auto query = runner_.run(request);
    if (query && query->end == platform::ProcessEnd::Exited && query->exit_code == 1) return {};
  }
  return std::unexpected(std::string("reg failed"));
}

std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& program) {
  const std::string path = program.string();
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '\n' || c == '\r') return std::unexpected(std::string("line break in the path"));
    // Inside a quoted Exec argument these four are escaped with a backslash; the backslash
    // itself is escaped once more by the string rules of the file, and '%' would start a field
    // code.
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::expected<void, std::string> XdgAutostart::apply(bool enabled,
                                                     const std::filesystem::path& program) {
  std::error_code ec;
  if (!enabled) {
    std::filesystem::remove(file(), ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  const auto exec = desktop_exec_value(program);
  if (!exec) return std::unexpected(exec.error());
  std::filesystem::create_directories(folder_, ec);
  if (ec) return std::unexpected(ec.message());
  const std::string content = fmt::format(
      "[Desktop Entry]\nType=Application\nName=Quorvex\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      *exec);
  if (auto written = core::write_text_file(file(), content); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

std::filesystem::path xdg_autostart_folder() {
  if (const char* xdg = ::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    return std::filesystem::path(xdg) / "autostart";
  }
  const char* home = ::getenv("HOME");
  return std::filesystem::path(home ? home : ".") / ".config" / "autostart";
}

void sync_autostart(
    AutostartEntry& entry, bool enabled,
    const std::function<std::expected<std::filesystem::path, std::string>()>& program,
    const std::filesystem::path& config_folder) {
  const auto path = program();
  if (!path) {
    core::append_engine_log(config_folder, fmt::format("autostart: no exe path: {}", path.error()));
    return;
  }
  if (auto applied = entry.apply(enabled, *path); !applied) {
    core::append_engine_log(config_folder,
                            fmt::format("autostart sync({}) failed: {}", enabled, applied.error()));
  }
}

}  // namespace qx::shell
