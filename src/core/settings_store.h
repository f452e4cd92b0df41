#pragma once

// settings.json in the configuration folder. Loading never fails: a missing or broken file
// gives the defaults, and a file whose content is no settings document is first kept aside as
// "settings.json.bad-<unix time>" so that nothing the user had is lost; a file that cannot be
// read at all is never written over. Saving replaces the
// file atomically and owner-only. Loads and saves of one file are serialised in this process;
// update_settings runs a whole load-change-save under that lock, so that concurrent writers
// (the shell's save command, the engine's address healing) never drop each other's changes.

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "core/local_machine.h"
#include "core/settings.h"

namespace qx::core {

inline constexpr std::string_view kSettingsFileName = "settings.json";

std::filesystem::path settings_path(const std::filesystem::path& config_folder);

// Reads the settings file at path. A fresh install id is given when the document has none,
// and the own machine record is refreshed from `local`; either change is written back when
// the file was there (a missing file is not created).
Settings load_settings_from(const std::filesystem::path& path, const LocalMachine& local);

// The same, but a file that exists and cannot be read (no permission, a folder or FIFO in its
// place, an I/O error, larger than the read bound) gives the system's error instead of the
// defaults. Only content that is no settings document is kept aside and replaced; a file that could
// not be read is left as it is.
std::expected<Settings, std::error_code> try_load_settings_from(const std::filesystem::path& path,
                                                                const LocalMachine& local);

// Writes the pretty JSON text atomically. Gives true when the file's content changed, false
// when it already held exactly this text (nothing is written then), or the system's error; a
// text larger than what a load reads ("file too large") is never written.
std::expected<bool, std::error_code> save_settings_to(const std::filesystem::path& path,
                                                      const Settings& settings);

Settings load_settings(const std::filesystem::path& config_folder, const LocalMachine& local);
std::expected<bool, std::error_code> store_settings(const std::filesystem::path& config_folder,
                                                    const Settings& settings);

struct SettingsUpdate {
  Settings settings;     // the document as saved
  bool changed = false;  // whether the file's content changed
};

// Loads, lets `change` edit the document and saves it, all under the file's lock. A file that
// cannot be read gives its error and is not written.
std::expected<SettingsUpdate, std::error_code> update_settings(
    const std::filesystem::path& config_folder, const LocalMachine& local,
    const std::function<void(Settings&)>& change);

// The same in the configuration folder of config_dir(), for the program's entry points.
Settings load_settings(const LocalMachine& local);
std::expected<bool, std::error_code> store_settings(const Settings& settings);

}  // namespace qx::core
