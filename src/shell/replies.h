#pragma once

// The small reply builders of the command surface, shared with the account and pairing
// commands: JSON replies are the pretty text of the program's own writer unless a command
// says compact.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace qx::shell {

// {"status": text}: "already" (the machine was paired before), "connected" (the peer was
// recorded) or "ok" (a code-pairing answer went out).
struct StatusReply {
  std::string status;
};

// The text escaped for use inside a JSON string literal, without the quotes.
std::string json_escape_string(std::string_view text);

// {"platform": "other", "listen": true, "post": true, "screen": true}: this system asks for
// no permission panes, so everything counts as granted.
std::string permissions_json();

std::string status_json(std::string_view status);
std::string status_json(const StatusReply& reply);

// One object with the pairs in the given order, pretty.
std::string json_object_from_pairs(std::vector<std::pair<std::string, core::JsonValue>> pairs);

}  // namespace qx::shell
