/*
 * Builds the commands' small JSON replies with the core JSON writer.
 */
#include "shell/replies.h"

namespace qx::shell {

std::string json_escape_string(std::string_view text) {
  std::string quoted;
  core::write_json_string(text, quoted);
  // write_json_string wraps its output in quotes, so the first and last characters are cut off.
  return quoted.substr(1, quoted.size() - 2);
}

std::string permissions_json() {
  return core::to_pretty_json(core::json_object(
      {{"platform", "other"}, {"listen", true}, {"post", true}, {"screen", true}}));
}

std::string status_json(std::string_view status) {
  return core::to_pretty_json(core::json_object({{"status", status}}));
}

std::string status_json(const StatusReply& reply) {
  return status_json(reply.status);
}

// Each pair is appended as given, so a repeated key appears twice in the member list.
std::string json_object_from_pairs(std::vector<std::pair<std::string, core::JsonValue>> pairs) {
  core::JsonValue::Object members;
  members.reserve(pairs.size());
  for (auto& [key, value] : pairs)
    members.push_back({key, std::move(value)});
  return core::to_pretty_json(core::JsonValue(std::move(members)));
}

}  // namespace qx::shell
