#include "core/settings_store.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/config_dir.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/nonce.h"
#include "core/own_machine.h"
#include "core/path_lock.h"
#include "core/private_file.h"
#include "core/settings_json.h"
#include "core/utf8.h"

namespace qx::core {
namespace {

enum class FileState { Missing, Parsed, Unreadable };

struct ReadResult {
  FileState state = FileState::Missing;
  JsonValue document;
};

// Anything but a JSON object is not a settings document, however it came about.
ReadResult read_settings_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) {
    const bool missing = text.error() == std::errc::no_such_file_or_directory;
    return {missing ? FileState::Missing : FileState::Unreadable, {}};
  }
  if (!is_valid_utf8(*text)) return {FileState::Unreadable, {}};
  auto document = parse_json(*text);
  if (!document || !document->is_object()) return {FileState::Unreadable, {}};
  return {FileState::Parsed, std::move(*document)};
}

// Moves an unreadable settings file out of the way, never over an earlier kept copy.
bool keep_aside(const std::filesystem::path& path) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path target = path;
    target += attempt == 0 ? fmt::format(".bad-{}", now) : fmt::format(".bad-{}-{}", now, attempt);
    std::error_code error;
    if (std::filesystem::exists(target, error) || error) continue;
    std::filesystem::rename(path, target, error);
    return !error;
  }
  return false;
}

// Sixteen lowercase hex digits: the nonce's eight bytes, least significant first.
std::string new_install_id() {
  std::uint64_t nonce = make_nonce();
  if constexpr (std::endian::native == std::endian::big) nonce = std::byteswap(nonce);
  const auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof nonce>>(nonce);
  return hex_encode(bytes);
}

// Callers hold the file's lock.
std::expected<bool, std::error_code> save_locked(const std::filesystem::path& path,
                                                 const Settings& settings) {
  const std::string text = to_pretty_json(settings_to_json(settings));
  if (const auto current = read_text_file(path); current && *current == text) return false;
  if (auto written = write_text_file(path, text); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

Settings load_locked(const std::filesystem::path& path, const LocalMachine& local) {
  ReadResult file = read_settings_file(path);
  Settings settings = file.state == FileState::Parsed ? settings_from_json(file.document, local)
                                                      : default_settings(local);
  // The defaults replace an unreadable file only once it is safely out of the way.
  bool write_back = file.state == FileState::Unreadable && keep_aside(path);
  if (settings.install_id.empty()) {
    settings.install_id = new_install_id();
    refresh_self_machine(settings, local);
    write_back = write_back || file.state == FileState::Parsed;
  } else if (refresh_self_machine(settings, local)) {
    write_back = write_back || file.state == FileState::Parsed;
  }
  // A failed write here changes nothing for the caller: it has the settings either way.
  if (write_back) (void)save_locked(path, settings);
  return settings;
}

}  // namespace

std::filesystem::path settings_path(const std::filesystem::path& config_folder) {
  return config_folder / kSettingsFileName;
}

Settings load_settings_from(const std::filesystem::path& path, const LocalMachine& local) {
  const auto guard = lock_path(path);
  return load_locked(path, local);
}

std::expected<bool, std::error_code> save_settings_to(const std::filesystem::path& path,
                                                      const Settings& settings) {
  const auto guard = lock_path(path);
  return save_locked(path, settings);
}

Settings load_settings(const std::filesystem::path& config_folder, const LocalMachine& local) {
  return load_settings_from(settings_path(config_folder), local);
}

std::expected<bool, std::error_code> store_settings(const std::filesystem::path& config_folder,
                                                    const Settings& settings) {
  return save_settings_to(settings_path(config_folder), settings);
}

std::expected<SettingsUpdate, std::error_code> update_settings(
    const std::filesystem::path& config_folder, const LocalMachine& local,
    const std::function<void(Settings&)>& change) {
  const std::filesystem::path path = settings_path(config_folder);
  const auto guard = lock_path(path);
  SettingsUpdate update{load_locked(path, local), false};
  change(update.settings);
  auto saved = save_locked(path, update.settings);
  if (!saved) return std::unexpected(saved.error());
  update.changed = *saved;
  return update;
}

Settings load_settings(const LocalMachine& local) {
  return load_settings(config_dir(), local);
}

std::expected<bool, std::error_code> store_settings(const Settings& settings) {
  return store_settings(config_dir(), settings);
}

}  // namespace qx::core
