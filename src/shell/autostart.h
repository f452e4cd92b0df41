#pragma once

// The entry that starts the program when the user signs in, made to match general.autostart.
// On Windows it is the "Quorvex" value of the current user's Run key, written with `reg`; on
// Linux desktops it is an XDG autostart file. Both sit behind one small interface.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/process_runner.h"

namespace qx::shell {

class AutostartEntry {
 public:
  virtual ~AutostartEntry() = default;
  // Creates or replaces the entry for the executable at program, or removes it; the error is
  // the text for the log.
  virtual std::expected<void, std::string> apply(bool enabled,
                                                 const std::filesystem::path& program) = 0;
};

// "HKCU\Software\Microsoft\Windows\CurrentVersion\Run", value "Quorvex": the quoted program
// path as REG_SZ. `reg` receives its arguments as a vector, so the quotes are part of the value.
// Switching off when the value is not there is no failure: that is the state asked for.
class RunKeyAutostart : public AutostartEntry {
 public:
  // key: the registry key that holds the value; tests name one of their own.
  explicit RunKeyAutostart(platform::ProcessRunner& runner, std::string key = std::string(kRunKey))
      : runner_(runner), key_(std::move(key)) {}
  std::expected<void, std::string> apply(bool enabled,
                                         const std::filesystem::path& program) override;

  static constexpr std::string_view kRunKey =
      R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";

 private:
  platform::ProcessRunner& runner_;
  std::string key_;
};

// "quorvex.desktop" in the autostart folder ($XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart) whose Exec line starts the program. Switching off removes the file; a
// file that is already gone is no failure.
class XdgAutostart : public AutostartEntry {
 public:
  explicit XdgAutostart(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::expected<void, std::string> apply(bool enabled,
                                         const std::filesystem::path& program) override;

  std::filesystem::path file() const { return folder_ / "quorvex.desktop"; }

 private:
  std::filesystem::path folder_;
};

// The autostart folder of the environment, for XdgAutostart.
std::filesystem::path xdg_autostart_folder();

// The Exec value for program: one argument quoted by the desktop-entry rules; none when the
// path holds characters that a desktop entry cannot carry (line breaks).
std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& program);

// Makes the entry match `enabled` for the running executable (`program` tells which, or why it
// is unknown); failures are logged, never reported.
void sync_autostart(
    AutostartEntry& entry, bool enabled,
    const std::function<std::expected<std::filesystem::path, std::string>()>& program,
    const std::filesystem::path& config_folder);

}  // namespace qx::shell
