#include "engine/pairing/grants.h"

#include <fmt/format.h>

#include "core/path_lock.h"
#include "core/private_file.h"

namespace qx::engine {
namespace {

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
  if (!device_id || !digest || !name) return std::nullopt;
  return Grant{std::move(*device_id), std::move(*digest), std::move(*name)};
}

std::optional<HeartbeatGrant> parse_heartbeat_grant(const core::JsonValue& value) {
  auto from = core::json_get_string(value, "from_device_id");
  auto digest = core::json_get_string(value, "token_digest");
  if (!from || !digest) return std::nullopt;
  return HeartbeatGrant{std::move(*from), std::move(*digest)};
}

std::vector<Grant> load_grants(const std::filesystem::path& config_folder) {
  std::vector<Grant> grants;
  const auto text = core::read_text_file(grants_path(config_folder));
  if (!text) return grants;
  const auto document = core::parse_json(*text);
  if (!document) return grants;
  const core::JsonValue* list = core::json_get(*document, "grants");
  if (!list || !list->as_array()) return grants;
  for (const core::JsonValue& entry : *list->as_array()) {
    if (auto grant = parse_grant(entry)) grants.push_back(std::move(*grant));
  }
  return grants;
}

std::expected<bool, std::string> save_grants(const std::filesystem::path& config_folder,
                                             const Grant& grant) {
  const std::filesystem::path path = grants_path(config_folder);
  const auto lock = core::lock_path(path);
  std::vector<Grant> grants = load_grants(config_folder);
  for (const Grant& known : grants) {
    if (known.digest == grant.digest) return false;
  }
  grants.push_back(grant);
  if (std::error_code error = core::create_private_dirs(config_folder)) {
    return std::unexpected(fmt::format("配置目录创建失败：{}", error.message()));
  }
  if (auto written = core::write_text_file(path, core::to_pretty_json(grants_to_json(grants)));
      !written) {
    return std::unexpected(fmt::format("预授权记录保存失败：{}", written.error().message()));
  }
  return true;
}

}  // namespace qx::engine
