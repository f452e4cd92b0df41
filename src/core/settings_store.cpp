#include "core/settings_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/config_dir.h"
#include "core/engine_log.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/nonce.h"
#include "core/own_machine.h"
#include "core/path_lock.h"
#include "core/path_text.h"
#include "core/private_file.h"
#include "core/settings_json.h"
#include "core/utf8.h"

namespace qx::core {
namespace {

// Missing: no file. Parsed: a JSON object. Unreadable: content that is no settings document
// (not UTF-8, not JSON, not an object), which is kept aside and replaced. Failed: the file
// could not be read at all (no permission, a folder or FIFO in its place, an I/O error, larger
// than the read bound); nothing is written then, since the file may well hold the user's
// machines.
enum class FileState { Missing, Parsed, Unreadable, Failed };

struct ReadResult {
  FileState state = FileState::Missing;
  JsonValue document;
  std::error_code error;
};

ReadResult read_settings_file(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return {FileState::Missing, {}, {}};
    return {FileState::Failed, {}, text.error()};
  }
  if (!is_valid_utf8(*text)) return {FileState::Unreadable, {}, {}};
  auto document = parse_json(*text);
  if (!document || !document->is_object()) return {FileState::Unreadable, {}, {}};
  return {FileState::Parsed, std::move(*document), {}};
}

// Temporary files of a save that a crash cut short ("settings.json.<16 hex digits>.tmp"). The
// caller holds the file's lock, so no save of this process is writing one now.
void remove_stale_temporaries(const std::filesystem::path& path) {
  const std::string prefix = path_text(path.filename()) + ".";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), error)) {
    const std::string name = path_text(entry.path().filename());
    if (name.size() != prefix.size() + 16 + 4 || !name.starts_with(prefix) ||
        !name.ends_with(".tmp")) {
      continue;
    }
    const std::string_view digits = std::string_view(name).substr(prefix.size(), 16);
    if (!std::ranges::all_of(digits,
                             [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
      continue;
    }
    std::error_code ignored;
    std::filesystem::remove(entry.path(), ignored);
  }
}

// A paired machine whose token is not text loses its pairing on load: say so, since nothing
// else would.
void log_unreadable_tokens(const std::filesystem::path& path, const JsonValue& document) {
  const JsonValue* machines = json_get(document, "machines");
  if (!machines || !machines->as_array()) return;
  for (const JsonValue& machine : *machines->as_array()) {
    const JsonValue* token = json_get(machine, "token");
    if (!token || token->is_string() || token->is_null()) continue;
    append_engine_log(path.parent_path(),
                      fmt::format("settings: the token of machine {} is not text; it was ignored "
                                  "and the machine must be paired again",
                                  log_excerpt(json_get_string_or(machine, "id", "?"))));
  }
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
  // A document that could not be read back would cost every setting at the next start.
  if (text.size() > kConfigFileMaxBytes) {
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
  if (const auto current = read_text_file(path); current && *current == text) return false;
  if (auto written = write_text_file(path, text); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

std::expected<Settings, std::error_code> load_locked(const std::filesystem::path& path,
                                                     const LocalMachine& local) {
  remove_stale_temporaries(path);
  ReadResult file = read_settings_file(path);
  if (file.state == FileState::Failed) return std::unexpected(file.error);
  if (file.state == FileState::Parsed) log_unreadable_tokens(path, file.document);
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

// What a load gives when the file could not be read: the defaults, as for a missing file, and
// nothing written.
Settings unread_defaults(const LocalMachine& local) {
  Settings settings = default_settings(local);
  settings.install_id = new_install_id();
  refresh_self_machine(settings, local);
  return settings;
}

}  // namespace

std::filesystem::path settings_path(const std::filesystem::path& config_folder) {
  return config_folder / kSettingsFileName;
}

std::expected<Settings, std::error_code> try_load_settings_from(const std::filesystem::path& path,
                                                                const LocalMachine& local) {
  const auto guard = lock_path(path);
  return load_locked(path, local);
}

Settings load_settings_from(const std::filesystem::path& path, const LocalMachine& local) {
  auto loaded = try_load_settings_from(path, local);
  return loaded ? std::move(*loaded) : unread_defaults(local);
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
  // A file that could not be read is not replaced: it may hold paired machines.
  auto loaded = load_locked(path, local);
  if (!loaded) return std::unexpected(loaded.error());
  SettingsUpdate update{std::move(*loaded), false};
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
