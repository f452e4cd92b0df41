/*
 * Reads and writes the pre-authorisation file. grants_of_file parses it into Grant records,
 * load_grants hides its failures, and save_grants merges new grants into the stored ones and
 * rewrites the whole document. The save holds the path lock from reading the stored grants through
 * the write, so merging and writing form one step for callers that take that lock. Entries are
 * deduplicated by digest text and bounded in size, in the same way that parse_heartbeat_grant
 * bounds what the account service sends.
 */
#include "engine/pairing/grants.h"

#include <fmt/format.h>

#include <unordered_set>

#include "core/path_lock.h"
#include "core/private_file.h"
#include "core/record_bounds.h"

namespace qx::engine {
namespace {

// Writes each grant as an object of device_id, digest and name under a top-level grants array, the
// shape that grants_of_file and parse_grant read back.
core::JsonValue grants_to_json(const std::vector<Grant>& grants) {
  core::JsonValue::Array entries;
  entries.reserve(grants.size());
  for (const Grant& g : grants) {
    entries.push_back(core::json_object({
        {"device_id", g.device_id},
        {"digest", g.digest},
        {"name", g.name},
    }));
  }
  return core::json_object({{"grants", std::move(entries)}});
}

}  // namespace

std::filesystem::path grants_path(const std::filesystem::path& config_folder) {
  return config_folder / kGrantsFileName;
}

std::optional<Grant> parse_grant(const core::JsonValue& value) {
  auto device_id = core::json_get_string(value, "device_id");
  auto digest = core::json_get_string(value, "digest");
  auto name = core::json_get_string(value, "name");
  // A missing or non-string field drops the whole entry; this parser checks no bounds, which
  // save_grants applies when storing.
  if (!device_id || !digest || !name) return std::nullopt;
  return Grant{std::move(*device_id), std::move(*digest), std::move(*name)};
}

std::optional<HeartbeatGrant> parse_heartbeat_grant(const core::JsonValue& value) {
  auto from = core::json_get_string(value, "from_device_id");
  auto digest = core::json_get_string(value, "token_digest");
  if (!from || !digest) return std::nullopt;
  // Both end up in preauth.json and settings.json: a service that sends megabytes is refused.
  if (!core::is_bounded_id(*from) || digest->size() > core::kMaxOutsideIdBytes) {
    return std::nullopt;
  }
  return HeartbeatGrant{std::move(*from), std::move(*digest)};
}

namespace {

// The grants of the file for a save: none when the file is missing or is no grants document
// (it is then replaced), but a file that cannot be read whole is never replaced.
std::expected<std::vector<Grant>, std::error_code> grants_of_file(
    const std::filesystem::path& config_folder) {
  const auto text = core::read_text_file(grants_path(config_folder));
  // A missing folder (or a file where one should be) is for the save's folder step to say.
  if (!text && text.error() != std::errc::no_such_file_or_directory &&
      text.error() != std::errc::not_a_directory) {
    return std::unexpected(text.error());
  }
  std::vector<Grant> grants;
  // A missing file or folder yields no grants, so the save creates a fresh file.
  if (!text) return grants;
  const auto document = core::parse_json(*text);
  // Unparseable text, or a document without a grants array, also yields none, so the save replaces
  // it with a document holding only the new grants.
  if (!document) return grants;
  const core::JsonValue* list = core::json_get(*document, "grants");
  if (!list || !list->as_array()) return grants;
  for (const core::JsonValue& entry : *list->as_array()) {
    if (auto grant = parse_grant(entry)) grants.push_back(std::move(*grant));
  }
  return grants;
}

std::string save_failure(const std::error_code& error) {
  return fmt::format("预授权记录保存失败：{}", error.message());
}

}  // namespace

std::vector<Grant> load_grants(const std::filesystem::path& config_folder) {
  // Any read error becomes an empty list here, whereas in save_grants the same error stops the
  // save.
  return grants_of_file(config_folder).value_or(std::vector<Grant>{});
}

std::expected<bool, std::string> save_grants(const std::filesystem::path& config_folder,
                                             const Grant& grant) {
  auto added = save_grants(config_folder, std::span<const Grant>(&grant, 1));
  if (!added) return std::unexpected(std::move(added.error()));
  // True when the one grant was added; a duplicate digest or an out-of-bounds id or digest gives
  // false and nothing is written.
  return !added->empty();
}

std::expected<std::vector<Grant>, std::string> save_grants(
    const std::filesystem::path& config_folder, std::span<const Grant> new_grants) {
  const std::filesystem::path path = grants_path(config_folder);
  // Held until return, so the read, the merge and the write all happen under the lock.
  const auto lock = core::lock_path(path);
  auto stored = grants_of_file(config_folder);
  if (!stored) return std::unexpected(save_failure(stored.error()));
  std::vector<Grant> grants = std::move(*stored);
  // Seeded with the stored digests, so a new grant that repeats a stored digest or an earlier one
  // in new_grants makes insert report false and is skipped.
  std::unordered_set<std::string> digests;
  for (const Grant& known : grants)
    digests.insert(known.digest);
  std::vector<Grant> added;
  for (const Grant& grant : new_grants) {
    // Outside ids beyond the bound are refused and long names cut, as for the settings.
    if (!core::is_bounded_id(grant.device_id) || grant.digest.size() > core::kMaxOutsideIdBytes) {
      continue;
    }
    if (!digests.insert(grant.digest).second) continue;
    // Only the name is cut by bounded_text; device_id and digest are stored as given once they
    // have passed the bounds check.
    grants.push_back(Grant{grant.device_id, grant.digest, core::bounded_text(grant.name)});
    added.push_back(grants.back());
  }
  // With nothing new, an empty list is returned and neither the folder nor the file is touched.
  if (added.empty()) return added;
  if (std::error_code error = core::create_private_dirs(config_folder)) {
    return std::unexpected(fmt::format("配置目录创建失败：{}", error.message()));
  }
  const std::string text = core::to_pretty_json(grants_to_json(grants));
  // Checked before writing, so an oversized document never replaces the stored file, which stays
  // as it was.
  if (text.size() > core::kConfigFileMaxBytes) {
    return std::unexpected(save_failure(std::make_error_code(std::errc::file_too_large)));
  }
  if (auto written = core::write_text_file(path, text); !written) {
    return std::unexpected(save_failure(written.error()));
  }
  return added;
}

}  // namespace qx::engine
